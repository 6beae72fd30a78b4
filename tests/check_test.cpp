// reframe --check end to end: its report on the bundled example and on sources with errors, its
// exit statuses, that it leaves every file as it was and writes no escape byte, and that it
// agrees with a real run on the same source about what is converted and where the run stops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/commands.h"
#include "support/run.h"
#include "support/sources.h"
#include "support/tmux.h"

namespace {

using reframe::testing::blanks;
using reframe::testing::crlf_lines;
using reframe::testing::head;
using reframe::testing::key;
using reframe::testing::run_reframe;
using reframe::testing::RunOptions;
using reframe::testing::RunResult;
using reframe::testing::TempDir;
using Lines = std::vector<std::string>;

// The two shared body lines that the sources below are built from. They come from the support
// code, so that the tests agree on their exact form.
const std::string record = reframe::testing::record_line();
const std::string end_file = reframe::testing::end_file_line();

// A path that cannot be opened gives an empty string and no failure, so a wrong path shows up only
// in the comparisons made later with the bytes.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Read once, before the tests start. REFRAME_SOURCE_DIR is joined to the path as a string literal
// at compile time, so it has to be a quoted macro.
const std::string example = file_bytes(REFRAME_SOURCE_DIR "/examples/SHOP.clw");

// One finished check. The status starts at -1, which no test here expects, so a result that was
// never filled in cannot pass for an exit status.
struct Checked {
  int status = -1;
  std::string out;
  std::string err;
};

// reframe --check with these words, in `dir`.
Checked check(const TempDir& dir, const std::vector<std::string>& words) {
  RunOptions options;
  options.args = {"--check"};
  // The words follow --check in their order. An empty list is allowed and runs --check with no
  // name, which the test of exit status 2 relies on.
  options.args.insert(options.args.end(), words.begin(), words.end());
  // The report and the messages are compared separately and in full, so the two streams must not
  // be mixed into one text.
  options.stderr_apart = true;
  RunResult r = run_reframe(dir.path(), options);
  return {r.status, r.out, r.err};
}

// Every entry of the directory with its bytes and its time of change.
std::map<std::string, std::pair<std::string, long long>> snapshot(const TempDir& dir) {
  // The key is the whole path, so comparing two snapshots also shows an entry that was created,
  // removed or renamed between them.
  std::map<std::string, std::pair<std::string, long long>> entries;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    // Starts as zeros, so an entry that stat cannot reach gets the time 0 and not a random value.
    // stat follows links: a symbolic link is recorded with the time of its target.
    struct stat st {};
    stat(e.path().c_str(), &st);
    // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005. With the full
    // resolution, a file rewritten with the same bytes still shows as changed.
    long long changed = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
    // A directory has no bytes to read, so it is stored with an empty string and its time, which
    // moves when an entry inside it is added or removed.
    entries[e.path().string()] = {e.is_regular_file() ? file_bytes(e.path()) : "", changed};
  }
  return entries;
}

// --check in a directory holding `files`, and older outputs it must leave alone.
Checked check_leaving_all(const std::map<std::string, std::string>& files,
                          const std::vector<std::string>& words) {
  TempDir dir;
  for (const auto& [name, bytes] : files)
    dir.write(name, bytes);
  // Written after the files of the caller, so these two names cannot be used for a source. Tests
  // whose base is not SHOP have no NAME.fil beforehand; there a created one shows as a new entry
  // in the snapshot.
  dir.write("update_.bat", "old script\r\n");
  dir.write("SHOP.fil", "old fil\r\n");
  // The snapshot must come after the last write of the setup and right before the check, or the
  // setup itself would count as a change.
  auto before = snapshot(dir);
  Checked c = check(dir, words);
  EXPECT_EQ(snapshot(dir), before) << "a file changed";
  // This holds for the reports of all callers, among them the one on a source with an escape byte
  // in a label, which the report has to spell out as text.
  EXPECT_EQ(c.out.find('\x1b'), std::string::npos) << c.out;
  EXPECT_EQ(c.err.find('\x1b'), std::string::npos) << c.err;
  return c;
}

// The line of the report that holds `what`.
std::string line_with(const std::string& report, const std::string& what) {
  // Only the first match counts, and the line comes back without its line end. An empty string
  // means that nothing matched, so a comparison with an expected line then fails and shows it.
  std::size_t at = report.find(what);
  if (at == std::string::npos) return "";
  std::size_t start = report.rfind('\n', at);
  // No line end before the match means that it is on the first line, which starts at 0.
  start = start == std::string::npos ? 0 : start + 1;
  // Without a line end after the match, find gives npos; npos less start is still more than what
  // remains, so substr stops at the end of the report.
  return report.substr(start, report.find('\n', at) - start);
}

// Compares the report byte for byte, which also fixes its order: what has a line number by rising
// line, then the note on line ends, then the totals. The totals add up the notes: 8 + 7 + 12 = 27
// lines and 2 + 1 + 3 = 6 fields. The status is 1 although there are 0 errors, since one warning
// is enough for it.
TEST(Check, ReportOnTheExample) {
  Checked c = check_leaving_all({{"SHOP.clw", example}}, {"shop"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(c.out,
            "SHOP.clw:5: note: Customer converted: 8 lines written, 2 fields relabelled\n"
            "SHOP.clw:15: note: Supplier converted: 7 lines written, 1 field relabelled\n"
            "SHOP.clw:22: note: Orders converted: 12 lines written, 3 fields relabelled\n"
            "SHOP.clw:34: note: the run stops here: Archive declares DRIVER('ASCII'), another "
            "driver\n"
            "SHOP.clw:40: warning: Invoice declares DRIVER('Clarion') but is not converted: the "
            "run stops at line 34\n"
            "SHOP.clw: note: line ends read as CR LF: CR or CR LF ends a line, an LF alone is "
            "part of it\n"
            "SHOP.clw: 3 structures converted, 27 lines written to SHOP.fil, 3 entries written "
            "to update_.bat, 6 fields relabelled; 1 warning, 0 errors\n");

  // The source as the directory names it, with the directory the base name gives.
  Checked lower = check_leaving_all({{"work/shop.clw", example}}, {"WORK/Shop"});
  // The words say WORK/Shop but the report says work/shop.clw, so case is ignored in the search
  // and the spelling on disk is shown. The first line is enough to tell.
  EXPECT_EQ(lower.out.substr(0, lower.out.find('\n')),
            "work/shop.clw:5: note: Customer converted: 8 lines written, 2 fields relabelled");
}

// Takes a copy and edits it, so the shared example stays as it is. Each CR LF becomes an LF; a CR
// standing alone would vanish as well.
std::string without_cr(std::string bytes) {
  std::erase(bytes, '\r');
  return bytes;
}

// The expected text is the CR LF report with its one note on line ends exchanged. Line numbers,
// counts and warnings must therefore be the same for both forms of the source.
TEST(Check, SourceWithUnixLineEndsGivesTheSameReport) {
  Checked crlf = check_leaving_all({{"SHOP.clw", example}}, {"shop"});
  Checked lf = check_leaving_all({{"SHOP.clw", without_cr(example)}}, {"shop"});
  EXPECT_EQ(lf.status, 1);
  const std::string dos =
      "SHOP.clw: note: line ends read as CR LF: CR or CR LF ends a line, an LF alone is part of "
      "it\n";
  const std::string unix =
      "SHOP.clw: note: line ends read as LF (the source's first 512 bytes hold an LF and no CR): "
      "an LF, a CR or CR LF ends a line\n";
  std::string expected = crlf.out;
  // Must stop the test here: with the note not found, replace would get npos as its position and
  // throw.
  ASSERT_NE(expected.find(dos), std::string::npos);
  expected.replace(expected.find(dos), dos.size(), unix);
  EXPECT_EQ(lf.out, expected);
}

// Each case puts something in the way of one output, then holds the check against a real run in
// the same directory: the error that the check foretells has to be the one the run ends with.
TEST(Check, AnOutputThatARunCannotOpenIsItsError) {
  struct Case {
    std::string name;
    // Called on a directory that already holds SHOP.clw, since the links made here need it as
    // their target.
    std::function<void(const TempDir&)> arrange;
    std::string line;
  };
  const std::vector<Case> cases{
      {"NAME.fil a link to the source",
       [](const TempDir& d) { std::filesystem::create_symlink("SHOP.clw", d.file("SHOP.fil")); },
       "SHOP.fil: error: Permission denied: the run cannot open it to write"},
      {"update_.bat a hard link to the source",
       [](const TempDir& d) {
         // A hard link is no different from the name it was made from, so only the identity of the
         // file can show that this output is the source.
         std::filesystem::create_hard_link(d.file("SHOP.clw"), d.file("update_.bat"));
       },
       "update_.bat: error: Permission denied: the run cannot open it to write"},
      {"the outputs one file",
       [](const TempDir& d) {
         // The existing shop.FIL is taken as the NAME.fil of the base name, so the totals below
         // name it in this spelling. The error falls on update_.bat, the second name of the same
         // file.
         d.write("shop.FIL", "old");
         std::filesystem::create_hard_link(d.file("shop.FIL"), d.file("update_.bat"));
       },
       "update_.bat: error: Permission denied: the run cannot open it to write"},
      {"NAME.fil a directory",
       [](const TempDir& d) { std::filesystem::create_directory(d.file("SHOP.fil")); },
       "SHOP.fil: error: Path/File access error: the run cannot open it to write"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // check_leaving_all cannot be used here: it writes its own update_.bat and SHOP.fil, which
    // would collide with the links and the directory that the case has arranged.
    TempDir dir;
    dir.write("SHOP.clw", example);
    k.arrange(dir);
    auto before = snapshot(dir);
    Checked c = check(dir, {"shop"});
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(line_with(c.out, ": error: "), k.line) << c.out;
    // With an output that cannot be opened nothing is converted, so the counts are 0. The warning
    // that the example otherwise gives for Invoice is absent too.
    EXPECT_EQ(line_with(c.out, " structures converted"),
              "SHOP.clw: 0 structures converted, 0 lines written to " +
                  std::string(k.name == "the outputs one file" ? "shop.FIL" : "SHOP.fil") +
                  ", 0 entries written to update_.bat, 0 fields relabelled; 0 warnings, 1 error");
    // A real run there ends with that error.
    RunOptions options;
    // The real run comes after the check and the comparison of the snapshots, because it may write
    // to the directory.
    options.args = {"shop"};
    RunResult real = run_reframe(dir.path(), options);
    EXPECT_EQ(real.status, 255);
    // "error: " has 7 characters, so this leaves what follows it; the next step cuts at the colon.
    // "SHOP.fil: error: Permission denied: the run cannot..." becomes "Permission denied", the
    // part that the run itself prints before " in module".
    std::string message = k.line.substr(k.line.find("error: ") + 7);
    message = message.substr(0, message.find(':'));
    EXPECT_NE(real.out.find(message + " in module"), std::string::npos) << real.out;
    // The source must survive the real run as well, even where an output is a link to it.
    EXPECT_EQ(dir.read("SHOP.clw"), example);
  }
}

TEST(Check, ReportOnASourceWithAnError) {
  const Lines source{
      "  PROGRAM",
      head("Customer", "FILE,DRIVER('Clarion'),PRE(CUS)"),
      key("CustomerNumberKey", "KEY(CUS:Number)"),
      record,
      end_file,
      "",
      head("Customers", "FILE,DRIVER('Clarion'),PRE(CS),THREAD"),
      record,
      " END",
      "",
      head("Later", "FILE,DRIVER('clarion'),PRE(L)"),
      "",
  };
  Checked c = check_leaving_all({{"BAD.clw", crlf_lines(source)}}, {"bad"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.out,
            "BAD.clw:2: note: Customer converted: 5 lines written, 1 field relabelled\n"
            "BAD.clw:7: note: Customers converted: 2 lines written, 0 fields relabelled\n"
            "BAD.clw:7: warning: Customers and Customer (line 2) share the DOS data file "
            "CUSTOMER.DAT\n"
            "BAD.clw:9: error: Illegal function call: a line of 4 characters inside the "
            "structure Customers\n"
            "BAD.clw:11: warning: Later declares DRIVER('clarion') but is not converted: the run "
            "stops at line 9\n"
            "BAD.clw: note: line ends read as CR LF: CR or CR LF ends a line, an LF alone is "
            "part of it\n"
            "BAD.clw: 2 structures converted, 7 lines written to BAD.fil, 2 entries written to "
            "update_.bat, 1 field relabelled; 2 warnings, 1 error\n");
}

// Every label whose first eight characters, case ignored, are those of an earlier one is told of
// the first of them.
TEST(Check, ASharedDataFileNamesTheFirstLabelWithIt) {
  Lines source;
  for (const char* label : {"Customer", "Orders", "CUSTOMERS", "oRDERS", "customer1", "Cust"}) {
    source.push_back(head(label, "FILE,DRIVER('Clarion')"));
    source.push_back("");
  }
  Checked c = check_leaving_all({{"T.clw", crlf_lines(source)}}, {"T"});
  EXPECT_EQ(c.status, 1);
  std::string warnings;
  // Gathers the whole line of each warning. Going on from at + 1 keeps the search from finding the
  // same one again. The totals say "warnings," without a colon and are not picked up.
  for (std::size_t at = c.out.find("warning: "); at != std::string::npos;
       at = c.out.find("warning: ", at + 1)) {
    // For a match on the first line rfind gives npos, and adding 1 wraps it to 0, the start of the
    // report.
    std::size_t start = c.out.rfind('\n', at) + 1;
    warnings += c.out.substr(start, c.out.find('\n', at) + 1 - start);
  }
  EXPECT_EQ(warnings,
            "T.clw:5: warning: CUSTOMERS and Customer (line 1) share the DOS data file "
            "CUSTOMER.DAT\n"
            "T.clw:7: warning: oRDERS and Orders (line 3) share the DOS data file ORDERS.DAT\n"
            "T.clw:9: warning: customer1 and Customer (line 1) share the DOS data file "
            "CUSTOMER.DAT\n");
}

// One small source for each way a run can end, with the one line of the report that tells of it. A
// stop told in a note leaves the status at 0; a warning or an error makes it 1.
TEST(Check, EveryStopAndEveryErrorNamesItsLineAndItsCause) {
  struct Case {
    std::string base;
    Lines source;
    int status;
    std::string line;
  };
  // A head that converts without a complaint. Placed before the line under test, it makes the run
  // reach that line after a structure has begun, not while still looking for the first head.
  const std::string ok = head("Ok", "FILE,DRIVER('Clarion')");
  const std::vector<Case> cases{
      {"T",
       {"", head("Inc", "FILE,DRIVER('Clarion'),INCLUDE('x.inc')")},
       0,
       "T.clw:2: note: the run stops here: the head of Inc holds INCLUDE('; its entry is "
       "written to update_.bat, the structure is not converted"},
      {"T",
       {ok, record, "", "  CODE"},
       0,
       "T.clw:4: note: the run stops here: the line is no head with DRIVER('Clarion')"},
      {"T", {ok, record, "", "", ""}, 0, "T.clw:5: note: the run stops here: end of the source"},
      {"T",
       {"  PROGRAM", "  CODE"},
       0,
       "T.clw:2: note: the run stops here: end of the source, which holds no FILE,DRIVER( "
       "line"},
      {"T",
       {},
       0,
       "T.clw:1: note: the run stops here: end of the source, which holds no FILE,DRIVER( "
       "line"},
      {"T",
       {ok, "", head("Up", "FILE,DRIVER('CLARION')")},
       1,
       "T.clw:3: warning: the run stops here: Up declares DRIVER('CLARION'), which is not "
       "DRIVER('Clarion') letter for letter"},
      {"T",
       {"  " + head("Indented", "FILE,DRIVER('Clarion')")},
       1,
       "T.clw:1: error: Bad file name: the head has no label: it starts with a blank or a tab"},
      {"T",
       {ok, "", head("A&B", "FILE,DRIVER('Clarion')")},
       1,
       "T.clw:3: error: Bad file name: the label A&B holds '&', which update_.bat cannot carry"},
      {"T",
       {head("A\x1b[2JB", "FILE,DRIVER('Clarion')")},
       1,
       "T.clw:1: error: Bad file name: the label A\\x1B[2JB holds '\\x1B', which update_.bat "
       "cannot carry"},
      {"T",
       {ok, "", head("A(B", "FILE,DRIVER('Clarion')")},
       1,
       "T.clw:3: error: Bad file name: the label A(B holds '(', which update_.bat cannot carry"},
      {"T",
       {head("Lpt2.Old", "FILE,DRIVER('Clarion')")},
       1,
       "T.clw:1: error: Bad file name: the label Lpt2.Old names the DOS device LPT2, which "
       "update_.bat cannot carry"},
      {"T",
       {head("SSEC::Nul", "FILE,DRIVER('Clarion')")},
       1,
       "T.clw:1: error: Bad file name: the label SSEC::Nul names the DOS device NUL, which "
       "update_.bat cannot carry"},
      {"T",
       {head(std::string(4079, 'L'), "FILE,DRIVER('Clarion')")},
       1,
       "T.clw:1: error: Bad file name: the label's entry would hold a line of 8193 bytes (a "
       "label of 4079 and a base name of 1), longer than the 8191 that the DOS command "
       "interpreter reads"},
      {"T",
       {ok, record, std::string(40000, 'x')},
       1,
       "T.clw:3: error: Illegal function call: a line longer than 32,766 bytes"},
      {"T",
       {"  PROGRAM", std::string(40000, 'x'), ok},
       1,
       "T.clw:2: error: Illegal function call: a line longer than 32,766 bytes"},
      // A line read in three pieces, none of them whole in the block, is still one line: the head
      // after it is line 2.
      {"T",
       {std::string(70000, 'x'), ok},
       1,
       "T.clw:2: warning: Ok declares DRIVER('Clarion') but is not converted: the run stops at "
       "line 1"},
  };
  for (const Case& k : cases) {
    Checked c = check_leaving_all({{k.base + ".clw", crlf_lines(k.source)}}, {k.base});
    EXPECT_EQ(c.status, k.status) << k.line;
    std::string kind = k.line.find(": error: ") != std::string::npos ? ": error: "
                       : k.line.find(" but is not converted") != std::string::npos
                           ? " but is not converted"
                           : "stops here";
    EXPECT_EQ(line_with(c.out, kind), k.line);
  }
}

// Declared ahead because the next test uses it, while its definition needs the report parser and
// the real run further down.
void expect_agreement(const std::string& source, const std::string& name);

// A Ctrl-Z ends the source for the run wherever it stands. Where bytes follow it, a note says so
// at its line, and every Clarion-driver head after it, on its own line too, is one the run does
// not convert. A Ctrl-Z that is the last byte, or followed by Ctrl-Zs alone, ends the source as
// its end does.
TEST(Check, CtrlZThatEndsTheSourceEarly) {
  // Kept as a string of its own and joined with +. Written in one literal with the text after it,
  // the hexadecimal escape would take in following letters such as a to f.
  const std::string z = "\x1a";
  const std::string ok = head("Ok", "FILE,DRIVER('Clarion')");
  const std::string later = head("Later", "FILE,DRIVER('Clarion')");
  // The part of the report shared by the three cases, from the note on line ends up to the middle
  // of the totals. Each case continues it with its own counts.
  const std::string totals =
      "T.clw: note: line ends read as CR LF: CR or CR LF ends a line, an LF "
      "alone is part of it\nT.clw: 1 structure converted, ";
  struct Case {
    std::string name;
    std::string source;
    std::string report;
  };
  const std::vector<Case> cases{
      {"after a converted block",
       crlf_lines({ok, record, "", z + later, head("Next", "FILE,DRIVER('clarion')")}),
       "T.clw:1: note: Ok converted: 3 lines written, 0 fields relabelled\n"
       "T.clw:3: note: the run stops here: end of the source\n"
       "T.clw:4: note: a Ctrl-Z ends the source here; the bytes after it are never read\n"
       "T.clw:4: warning: Later declares DRIVER('Clarion') but is not converted: the run stops "
       "at line 3\n"
       "T.clw:5: warning: Next declares DRIVER('clarion') but is not converted: the run stops at "
       "line 3\n" +
           totals +
           "3 lines written to T.fil, 1 entry written to update_.bat, 0 fields relabelled; 2 "
           "warnings, 0 errors\n"},
      {"inside a body line, a head after it on that line",
       crlf_lines({ok, record + z + later, end_file}),
       "T.clw:1: note: Ok converted: 2 lines written, 0 fields relabelled\n"
       "T.clw:2: note: the run stops here: end of the source\n"
       "T.clw:2: note: a Ctrl-Z ends the source here; the bytes after it are never read\n"
       "T.clw:2: warning: Later declares DRIVER('Clarion') but is not converted: the run stops "
       "at line 2\n" +
           totals +
           "2 lines written to T.fil, 1 entry written to update_.bat, 0 fields relabelled; 1 "
           "warning, 0 errors\n"},
      {"after another driver",
       crlf_lines({ok, "", head("Other", "FILE,DRIVER('ASCII')"), "", z, later}),
       "T.clw:1: note: Ok converted: 2 lines written, 0 fields relabelled\n"
       "T.clw:3: note: the run stops here: Other declares DRIVER('ASCII'), another driver\n"
       "T.clw:5: note: a Ctrl-Z ends the source here; the bytes after it are never read\n"
       "T.clw:6: warning: Later declares DRIVER('Clarion') but is not converted: the run stops "
       "at line 3\n" +
           totals +
           "2 lines written to T.fil, 1 entry written to update_.bat, 0 fields relabelled; 1 "
           "warning, 0 errors\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Checked c = check_leaving_all({{"T.clw", k.source}}, {"t"});
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.out, k.report);
    // The expected reports are written by hand; this holds the same sources against what a real
    // run does with them.
    expect_agreement(k.source, k.name);
  }
  const std::string plain = crlf_lines({ok, record, ""});
  // The report to match. A tail of Ctrl-Zs has no bytes of another kind after it, so it must add
  // no note, change no count and leave the status at 0.
  Checked without = check_leaving_all({{"T.clw", plain}}, {"t"});
  EXPECT_EQ(without.status, 0);
  for (const std::string& tail : {z, z + z + z}) {
    Checked c = check_leaving_all({{"T.clw", plain + tail}}, {"t"});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.out, without.out);
  }
}

// The field counter wraps past 32,767, as the run's 16-bit arithmetic does: the check warns once,
// at the first label that goes on from NewField_-32768.
TEST(Check, FieldCounterPast32767) {
  const std::string line = "ABCDEFGHIJKLMNOPQRSTUVWX LONG";
  Lines source{head("Big", "FILE,DRIVER('Clarion')")};
  source.insert(source.end(), 32770, line);
  source.push_back("");
  Checked c = check_leaving_all({{"T.clw", crlf_lines(source)}}, {"t"});
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(line_with(c.out, "field counter"),
            "T.clw:32769: warning: the field counter passes 32,767 here: the labels go on from "
            "NewField_-32768");
  EXPECT_EQ(line_with(c.out, " errors"),
            "T.clw: 1 structure converted, 32772 lines written to T.fil, 1 entry written to "
            "update_.bat, 32770 fields relabelled; 1 warning, 0 errors");
  // Below the wrap there is nothing to warn of.
  source.erase(source.begin() + 32768, source.end() - 1);
  // What is left is the head, 32,767 fields and the blank line: the largest number of fields that
  // the counter takes without wrapping, so the status has to be 0.
  Checked below = check_leaving_all({{"T.clw", crlf_lines(source)}}, {"t"});
  EXPECT_EQ(below.status, 0) << below.out;
}

// Status 2 means that there is no report at all: standard output stays empty and the one message
// is on standard error. The cases cover a missing name, a source that cannot be opened and a base
// name that is refused. A name found on disk is shown as it is spelled there (folder.clw), one
// that is not found in capitals (NOSUCH.clw).
TEST(Check, ExitStatusTwoWithAMessageAndNoReport) {
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  const std::vector<Case> cases{
      {{}, "reframe: --check needs a base name: reframe --check NAME\n"},
      {{"  ", ""}, "reframe: --check needs a base name: reframe --check NAME\n"},
      {{"nosuch"}, "reframe: NOSUCH.clw: File not found\n"},
      {{"nodir/shop"}, "reframe: NODIR/SHOP.clw: Path not found\n"},
      {{"folder"}, "reframe: folder.clw: Path/File access error\n"},
      {{"toolongname"}, "reframe: TOOLONGNAME.clw: Bad file name\n"},
      // The run refuses a base name that update_.bat cannot carry before it opens anything.
      {{"a%b"},
       "reframe: A%B.clw: Bad file name: the base name A%B holds '%', which update_.bat cannot "
       "carry\n"},
      {{"a(b)/shop"},
       "reframe: A(B)/SHOP.clw: Bad file name: the base name A(B)/SHOP holds '(', which "
       "update_.bat cannot carry\n"},
  };
  for (const Case& k : cases) {
    // The file x makes folder.clw a directory, so for the base name "folder" the source exists but
    // cannot be read as a file. The other cases do not touch it.
    Checked c = check_leaving_all({{"folder.clw/x", "x"}}, k.words);
    EXPECT_EQ(c.status, 2) << k.err;
    EXPECT_EQ(c.out, "") << k.err;
    EXPECT_EQ(c.err, k.err);
  }
}

// A report that standard output refuses fails on standard error. With standard output closed the
// report goes to nothing, as a closed standard handle is taken to mean, and the status still
// tells of the example's warning.
TEST(Check, StandardOutputThatTakesNoReport) {
  struct Case {
    const char* name;
    // Linux lets /dev/full be opened and then refuses what is written to it for lack of space, so
    // the failure comes at the write and not at the open.
    std::string device;  // standard output on it; empty: closed
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"full", "/dev/full", 2, "reframe: cannot write to standard output\n"},
      {"closed", "", 1, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    dir.write("SHOP.clw", example);
    RunOptions options;
    options.args = {"--check", "shop"};
    options.stderr_apart = true;
    options.stdout_device = k.device;
    // The empty device name is the mark for a closed handle; the two options are never meant to
    // apply together.
    options.stdout_closed = k.device.empty();
    RunResult r = run_reframe(dir.path(), options);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.err, k.err);
  }
}

// Another driver ends the run in the normal way and is told in a note, unlike 'CLARION', which
// gives a warning. The three lines written are the head, the record and the blank line after it.
TEST(Check, ExitStatusZeroForANormalEndWithoutWarning) {
  const Lines source{head("One", "FILE,DRIVER('Clarion')"), record, "",
                     head("Two", "FILE,DRIVER('ASCII')")};
  Checked c = check_leaving_all({{"T.clw", crlf_lines(source)}}, {"t"});
  EXPECT_EQ(c.status, 0) << c.out;
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(line_with(c.out, " errors"),
            "T.clw: 1 structure converted, 3 lines written to T.fil, 1 entry written to "
            "update_.bat, 0 fields relabelled; 0 warnings, 0 errors");
}

// Runs the check in a real terminal on a screen that is already full, to show that it only adds
// its lines: it neither clears the screen nor leaves the terminal in other modes.
TEST(Check, OnATerminalTheScreenStaysAndTheModesToo) {
  if (!reframe::testing::tmux_available()) GTEST_SKIP() << "tmux is not installed";
  using reframe::testing::Tmux;
  TempDir dir;
  dir.write("SHOP.clw", example);
  reframe::testing::TmuxOptions options;
  options.directory = dir.path();
  Tmux tmux(reframe::testing::on_a_full_screen(reframe::testing::reframe({"--check", "shop"})),
            options);
  // Must hold before anything else is asked: until the program has ended, the exit status and the
  // modes after it mean nothing.
  ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
  EXPECT_EQ(tmux.exit_status(), 1);
  EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
  // What was on the screen before is still there, right above the report.
  std::vector<std::string> rows = tmux.screen();
  // A whole row has to be equal to this text of 74 characters, so the terminal must be at least
  // that wide; on a narrower one the line would be broken over two rows and not be found.
  auto first = std::find(rows.begin(), rows.end(),
                         "SHOP.clw:5: note: Customer converted: 8 lines written, 2 fields "
                         "relabelled");
  ASSERT_NE(first, rows.end()) << tmux.screen_text();
  // The row before the first is read next, so the report may not begin at the top of the screen.
  ASSERT_NE(first, rows.begin());
  EXPECT_EQ(*(first - 1), "30") << tmux.screen_text();
}

// ---- Agreement with a real run.

// What a report says about a run.
struct Said {
  // The structures in the order of the report, which expect_agreement relies on when it walks
  // through NAME.fil and update_.bat.
  std::vector<std::pair<std::string, long>> structures;  // label, lines written
  long lines = -1;
  long fields = -1;
  long entries = -1;
  // Like the other numbers, -1 until a line of the report gives it. expect_agreement refuses to go
  // on with a report that names no stop.
  long stop_line = -1;
  std::string error;  // the message, when the run ends with one
  int warnings = -1;
  int errors = -1;
};

// Reads the report line by line into a Said. Each pattern must match a whole line, and a line that
// matches none, such as the note on line ends or the warning for a shared data file, is passed
// over.
Said parse(const std::string& report) {
  static const std::regex structure(
      R"([^:]+:\d+: note: (\S+) converted: (\d+) lines? written, \d+ fields? relabelled)");
  static const std::regex stop(R"([^:]+:(\d+): (note|warning): the run stops here: .*)");
  // A line number is required, so errors in the source match and an error for an output,
  // "SHOP.fil: error: ...", does not. The message ends at the next colon: "Illegal function call"
  // without its details.
  static const std::regex error(R"([^:]+:(\d+): error: ([^:]+)(: .*)?)");
  // The ending of "entry" or "entries" takes up group 3, so the fields are group 4, the warnings 5
  // and the errors 6. A new group in this pattern shifts the numbers used below.
  static const std::regex totals(
      R"([^:]+: \d+ structures? converted, (\d+) lines? written to \S+, (\d+) entr(y|ies) )"
      R"(written to update_.bat, (\d+) fields? relabelled; (\d+) warnings?, (\d+) errors?)");
  Said said;
  std::size_t start = 0;
  while (start < report.size()) {
    std::size_t end = report.find('\n', start);
    std::string line = report.substr(start, end - start);
    start = end == std::string::npos ? report.size() : end + 1;
    std::smatch m;
    if (std::regex_match(line, m, structure)) {
      said.structures.emplace_back(m[1], std::stol(m[2]));
    } else if (std::regex_match(line, m, stop)) {
      said.stop_line = std::stol(m[1]);
    } else if (std::regex_match(line, m, error)) {
      // An error takes the place of the line that says where the run stops, so its line number is
      // the stop.
      said.stop_line = std::stol(m[1]);
      said.error = m[2];
    } else if (std::regex_match(line, m, totals)) {
      said.lines = std::stol(m[1]);
      said.entries = std::stol(m[2]);
      said.fields = std::stol(m[4]);
      said.warnings = std::stoi(m[5]);
      said.errors = std::stoi(m[6]);
    }
  }
  return said;
}

// Only CR LF ends a line here; a CR or an LF alone stays inside it. "a\r\nb\r\n" gives two lines
// with no empty one after them, "a\r\nb" gives two as well, and an empty file gives none.
Lines crlf_split(const std::string& bytes) {
  Lines lines;
  for (std::size_t at = 0; at < bytes.size();) {
    std::size_t end = bytes.find("\r\n", at);
    lines.push_back(bytes.substr(at, end - at));
    at = end == std::string::npos ? bytes.size() : end + 2;
  }
  return lines;
}

// The source up to the end of its line `n`, as a channel splits lines: a CR ends a line unless an
// LF comes right before it in that line, and an LF right after it goes with it; when the first
// 512 bytes hold an LF and no CR, an LF ends a line as well. A Ctrl-Z ends the source.
std::string cut_after_line(const std::string& bytes, long n) {
  // Whether an LF ends a line is decided once, from the first 512 bytes, and then holds for the
  // whole source, even if a CR comes later.
  std::string first = bytes.substr(0, 512);
  bool lf_ends = first.find('\n') != std::string::npos && first.find('\r') == std::string::npos;
  long line = 0;
  bool after_lf = false;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Ends the cut even when line n has not been reached, and leaves the Ctrl-Z itself out.
    if (bytes[i] == '\x1a') return bytes.substr(0, i);
    bool ends = (bytes[i] == '\r' && !after_lf) || (bytes[i] == '\n' && lf_ends);
    if (ends) {
      if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
      if (++line == n) return bytes.substr(0, i + 1);
      after_lf = false;
      continue;
    }
    after_lf = bytes[i] == '\n';
  }
  // Reached when the source has fewer than n ended lines, for instance when its last line has no
  // line end: then nothing is cut.
  return bytes;
}

struct RealRun {
  int status = -1;
  std::string out;
  std::string fil;
  std::string bat;
};

// Works in a directory of its own, so no output of an earlier run or of the check can be taken for
// one of this run. An output that was not written is read as empty.
RealRun real_run(const std::string& source) {
  TempDir dir;
  dir.write("T.clw", source);
  RunOptions options;
  options.args = {"t"};
  RunResult r = run_reframe(dir.path(), options);
  return {r.status, r.out, dir.read("T.fil").value_or(""), dir.read("update_.bat").value_or("")};
}

// The check and a real run agree: the same structures, each with the lines it wrote, the same
// entries and relabelled fields, the same end; and the run ends where the check says it stops,
// since the source cut after that line gives the same run.
void expect_agreement(const std::string& source, const std::string& name) {
  SCOPED_TRACE(name);
  TempDir dir;
  dir.write("T.clw", source);
  Checked c = check(dir, {"t"});
  EXPECT_EQ(std::filesystem::directory_iterator(dir.path())->path().filename(), "T.clw");
  Said said = parse(c.out);
  RealRun real = real_run(source);
  // These two stop the test, since the steps below would use -1 as a count and as the place to
  // cut.
  ASSERT_GE(said.stop_line, 0) << c.out;
  ASSERT_GE(said.lines, 0) << c.out;

  Lines fil = crlf_split(real.fil);
  EXPECT_EQ(static_cast<long>(fil.size()), said.lines) << c.out;
  // The index in NAME.fil of the head of the next structure. The structures stand there one after
  // the other, so each count of lines leads to the next head: 8, 7 and 12 lines put the heads at
  // 0, 8 and 15.
  std::size_t at = 0;
  for (const auto& [label, lines] : said.structures) {
    // Guards the access by index below: a report that claims more lines than were written ends the
    // test here and not outside the vector.
    ASSERT_LT(at, fil.size()) << c.out;
    EXPECT_EQ(fil[at].substr(0, label.size()), label) << c.out;
    at += static_cast<std::size_t>(lines);
  }
  // Counted from the file itself, by the label that a relabelled field is given, and so
  // independent of what the report adds up.
  long fields = 0;
  for (const std::string& line : fil)
    fields += line.starts_with("NewField_");
  EXPECT_EQ(fields, said.fields) << c.out;

  Lines bat = crlf_split(real.bat);
  ASSERT_FALSE(bat.empty());
  // update_.bat has one line at the top and then three for each entry, so 3 entries make 10 lines.
  EXPECT_EQ(static_cast<long>(bat.size() - 1), 3 * said.entries) << c.out;
  for (std::size_t i = 0; i < said.structures.size(); ++i) {
    EXPECT_EQ(bat.at(1 + 3 * i), reframe::testing::script_entry(said.structures[i].first, "")[0]);
  }

  EXPECT_EQ(real.status, said.error.empty() ? 0 : 255) << c.out;
  if (!said.error.empty()) {
    EXPECT_NE(real.out.find(said.error + " in module"), std::string::npos);
  }
  // The check's status has to follow from its own totals: one warning or one error is enough for
  // 1.
  EXPECT_EQ(c.status, said.warnings + said.errors == 0 ? 0 : 1);

  // If the run needed anything past the line that the check names, the cut source would give
  // another status or other outputs. A line named too late would still pass here; for that the
  // generated sources compare the line itself.
  RealRun cut = real_run(cut_after_line(source, said.stop_line));
  EXPECT_EQ(cut.status, real.status) << c.out;
  EXPECT_EQ(cut.fil, real.fil) << c.out;
  EXPECT_EQ(cut.bat, real.bat) << c.out;
}

// The LF form of the example goes through the other rule for line ends, in the run as well as in
// cut_after_line. The corpus directory is read when the test runs, so a file added there is tested
// without a change here.
TEST(CheckAgreesWithARealRun, OnTheExampleAndTheFuzzCorpus) {
  expect_agreement(example, "the example");
  expect_agreement(without_cr(example), "the example with LF line ends");
  for (const auto& e :
       std::filesystem::directory_iterator(REFRAME_SOURCE_DIR "/fuzz/corpus/conversion")) {
    expect_agreement(file_bytes(e.path()), e.path().filename());
  }
}

// A source made of Clarion structures, then what ends the run, then more structures; with the
// line where the run must stop.
struct Generated {
  std::string bytes;
  // Known from how the source is put together, not from the check, so it can be held against what
  // the check reports.
  long stop_line = 0;
};

// Takes the generator by reference, so that each call goes on in the sequence and gives another
// source.
Generated generate(std::mt19937& random) {
  // A number from 0 to n - 1; n must not be 0, since it is the divisor.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  // A digit is added to each of these, so labels such as Customer0 and Customer1 share their first
  // eight characters and bring in the warning for a shared data file, while the short ones do not.
  static const char* const stems[] = {"Customer", "Cust", "Orders", "OrderLine", "X"};
  Lines lines;
  for (int i = pick(4); i > 0; --i)
    lines.push_back(pick(2) == 0 ? "" : "  PROGRAM");
  int structures = pick(4);
  auto add_structure = [&](const std::string& driver) {
    std::string label = std::string(stems[pick(5)]) + std::to_string(pick(3));
    lines.push_back(head(label, "FILE,DRIVER('" + driver + "'),PRE(P)"));
    if (pick(2) == 0) lines.push_back(key(label + "Key", "KEY(P:Number)"));
    lines.push_back(record);
    if (pick(3) == 0) lines.push_back("Old::Name   STRING(1)");
    lines.push_back(end_file + blanks(static_cast<std::size_t>(pick(3))));
    // One to three separating lines, each empty or of one or two blanks, so that a structure is
    // always followed by at least one.
    for (int i = pick(3) + 1; i > 0; --i)
      lines.push_back(blanks(static_cast<std::size_t>(pick(3))));
  };
  for (int i = 0; i < structures; ++i)
    add_structure("Clarion");

  Generated g;
  // Without a structure only the first three endings are possible. Case 3 needs a structure to put
  // its short line into, and the line of case 4 would not stop a run that is still looking for its
  // first head.
  switch (structures == 0 ? pick(3) : pick(5)) {
    case 0:  // the end of the source
      g.stop_line = std::max<long>(static_cast<long>(lines.size()), 1);
      g.bytes = crlf_lines(lines);
      return g;
    case 1:
      lines.push_back(
          head("Other", pick(2) == 0 ? "FILE,DRIVER('ASCII')" : "FILE,DRIVER('CLARION')"));
      break;
    case 2:
      lines.push_back(head("Inc", "FILE,DRIVER('Clarion'),INCLUDE('x')"));
      break;
    case 3:  // a short line inside the last structure
      // Removes the blank lines after the last structure; otherwise the short line would come
      // after its end and not inside it. The loop finds a line that is not blank, since this case
      // is chosen only when a structure was added.
      while (lines.back().find_first_not_of(' ') == std::string::npos)
        lines.pop_back();
      lines.push_back("   END");
      break;
    case 4:
      lines.push_back("  CODE");
      break;
  }
  // In cases 1 to 4 the line that stops the run was added last, so the number of lines so far is
  // its line number. This must be taken before the lines below are added.
  g.stop_line = static_cast<long>(lines.size());
  lines.push_back("");
  // Up to two structures that the run never reaches. The check has to warn of them in either
  // spelling of the driver, and they must not change the result of the run.
  for (int i = pick(3); i > 0; --i)
    add_structure(pick(2) == 0 ? "Clarion" : "clarion");
  g.bytes = crlf_lines(lines);
  return g;
}

TEST(CheckAgreesWithARealRun, OnGeneratedSources) {
  // A fixed seed, so a failure comes back in the next run with the same source under the same
  // number.
  std::mt19937 random(20261222);
  for (int i = 0; i < 40; ++i) {
    Generated g = generate(random);
    expect_agreement(g.bytes, "generated source " + std::to_string(i));
    TempDir dir;
    dir.write("T.clw", g.bytes);
    // expect_agreement takes the stop from the report; here it is compared with the line the
    // source was built to stop at. The source is printed on a failure, so that it can be tried by
    // hand.
    EXPECT_EQ(parse(check(dir, {"t"}).out).stop_line, g.stop_line) << g.bytes;
  }
}

}  // namespace
