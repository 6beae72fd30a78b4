// The conversion end to end: the real binary in a scratch directory, its three outputs compared
// byte for byte.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/run.h"
#include "support/sources.h"

namespace {

using reframe::testing::blanks;
using reframe::testing::crlf_lines;
using reframe::testing::field;
using reframe::testing::head;
using reframe::testing::key;
using reframe::testing::run_reframe;
using reframe::testing::RunOptions;
using reframe::testing::RunResult;
using reframe::testing::TempDir;
using Lines = std::vector<std::string>;

const std::string record = reframe::testing::record_line();
const std::string end_record = reframe::testing::end_record_line();
const std::string end_file = reframe::testing::end_file_line();

// A small converted block: head, one relabelled key, a record, a blank line.
Lines block(const std::string& label, const std::string& driver = "Clarion") {
  return {head(label, "FILE,DRIVER('" + driver + "'),PRE(" + label.substr(0, 1) + ")"),
          key(label + "NumberKey", "KEY(" + label.substr(0, 1) + ":Number)"),
          record,
          field("Number", "LONG"),
          end_record,
          end_file,
          ""};
}

// What block() becomes: its head edited, its key relabelled with the given number.
Lines converted(const std::string& label, int number) {
  const std::string prefix = label.substr(0, 1);
  return {head(label, "FILE,PRE(" + prefix + ")"),
          "NewField_" + std::to_string(number) + blanks(15) + "KEY(" + prefix + ":Number)",
          record,
          field("Number", "LONG"),
          end_record,
          end_file,
          ""};
}

Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string script(const std::vector<std::pair<std::string, std::string>>& entries) {
  Lines lines{"@echo off"};
  for (const auto& [label, base] : entries) {
    Lines entry = reframe::testing::script_entry(label, base);
    lines.insert(lines.end(), entry.begin(), entry.end());
  }
  return crlf_lines(lines);
}

std::string script_for(const Lines& labels, const std::string& base = "SHOP") {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& label : labels)
    entries.emplace_back(label, base);
  return script(entries);
}

// What redirected standard output holds: the dots in rows of 80, the line that ends them, then
// every echoed line with its line end; a line feed or carriage return inside a line comes out as
// CR LF, like every line end on the stream.
std::string dots(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && i % 80 == 0) out += "\r\n";
    out += '.';
  }
  return out + "\r\n";
}
std::string echoed(const Lines& lines) {
  std::string out;
  for (const auto& line : lines) {
    for (char c : line)
      out += (c == '\n' || c == '\r') ? std::string("\r\n") : std::string(1, c);
    out += "\r\n";
  }
  return out;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::optional<std::string> fil;
  std::optional<std::string> bat;
};

RunOptions arguments(std::vector<std::string> args, std::string input = "") {
  RunOptions options;
  options.args = std::move(args);
  options.stdin_bytes = std::move(input);
  return options;
}

Outcome convert(const std::string& source, const RunOptions& options = arguments({"SHOP"})) {
  TempDir dir;
  dir.write("SHOP.clw", source);
  RunResult r = run_reframe(dir.path(), options);
  return {r.status, r.out, dir.read("SHOP.fil"), dir.read("update_.bat")};
}

// The error report after `before`; gives back the address it names, or "" when it is not there.
std::string report_address(const std::string& out, const std::string& before,
                           const std::string& text) {
  static const std::regex place(" in module REFRAME  at address ([0-9A-F]{4}:[0-9A-F]{4})\r\n");
  std::string head = before + "\r\n" + text;
  if (out.compare(0, head.size(), head) != 0) return "";
  std::smatch m;
  std::string rest = out.substr(head.size());
  if (!std::regex_match(rest, m, place)) return "";
  return m[1];
}

// The source of the worked example: two converted files, then one with another driver that ends
// the run before a third Clarion file.
const Lines worked_source{
    "  PROGRAM",
    "  MAP",
    "  END",
    "",
    head("Customer", "FILE,DRIVER('Clarion'),PRE(CUS),CREATE,THREAD"),
    key("CustomerNumberKey", "KEY(CUS:Number),NOCASE,OPT"),
    record,
    field("Number", "LONG"),
    field("ShippingAddressLine1", "STRING(40)"),
    field("Remark::Old", "STRING(10)"),
    end_record,
    end_file + blanks(3),
    "",
    "",
    head("Supplier", "FILE,DRIVER('Clarion'),PRE(SUP)"),
    key("SupplierNameKey", "KEY(SUP:Name),DUP,NOCASE"),
    record,
    field("Name", "STRING(30)"),
    end_record,
    end_file,
    "",
    head("Archive", "FILE,DRIVER('ASCII'),PRE(ARC)"),
    record,
    field("Line", "STRING(80)"),
    end_record,
    end_file,
    "",
    head("Invoice", "FILE,DRIVER('Clarion'),PRE(INV)"),
};

const Lines worked_fil{
    head("Customer", "FILE,PRE(CUS),CREATE"),
    "NewField_1" + blanks(15) + "KEY(CUS:Number),NOCASE,OPT",
    record,
    field("Number", "LONG"),
    "NewField_2" + blanks(18) + "STRING(40)",
    end_record,
    end_file,
    "",
    head("Supplier", "FILE,PRE(SUP)"),
    "NewField_3" + blanks(15) + "KEY(SUP:Name),DUP,NOCASE",
    record,
    field("Name", "STRING(30)"),
    end_record,
    end_file,
    "",
};

TEST(Conversion, WorkedExample) {
  Outcome o = convert(crlf_lines(worked_source));
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.fil, crlf_lines(worked_fil));
  EXPECT_EQ(o.bat, script_for({"Customer", "Supplier"}));
  EXPECT_EQ(o.out, dots(4) + echoed(worked_fil));
}

TEST(Conversion, BundledExample) {
  std::string source = reframe::testing::example_source();
  ASSERT_FALSE(source.empty());
  Lines fil = Lines(worked_fil) +
              Lines{
                  head("Orders", "FILE,PRE(ORD),CREATE,RECLAIM"),
                  "NewField_4" + blanks(15) + "KEY(ORD:Number),NOCASE,OPT,PRIMARY",
                  "NewField_5" + blanks(15) + "KEY(ORD:Customer,ORD:OrderDate),DUP,NOCASE",
                  record,
                  field("Number", "LONG"),
                  field("Customer", "LONG"),
                  field("OrderDate", "LONG"),
                  field("Total", "DECIMAL(9,2)"),
                  "NewField_6" + blanks(18) + "STRING(60)",
                  end_record,
                  end_file,
                  "",
              };
  Outcome o = convert(source);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.fil, crlf_lines(fil));
  EXPECT_EQ(o.bat, script_for({"Customer", "Supplier", "Orders"}));
  EXPECT_EQ(o.out, dots(4) + echoed(fil));
}

struct RunCase {
  const char* name;
  std::string source;
  int dots;
  Lines fil;
  Lines labels;
};

// Where a run stops, and what it leaves behind.
TEST(Conversion, StopRules) {
  const Lines a = block("Alpha"), b = block("Beta"), c = block("Gamma");
  const Lines a_out = converted("Alpha", 1);
  const Lines b_out = converted("Beta", 2);
  const Lines c_out = converted("Gamma", 3);
  const RunCase cases[] = {
      {"empty source", "", 0, {}, {}},
      {"no FILE line", crlf_lines({"  PROGRAM", "", "  CODE"}), 3, {}, {}},
      {"FILE words not recognised",
       crlf_lines({"X FILE, DRIVER('Clarion')", "x file,driver('Clarion')", "  CODE"}),
       3,
       {},
       {}},
      // The preamble reaches the end; its last line is still taken as a head.
      {"last line a Clarion head without FILE,DRIVER(",
       crlf_lines({"  PROGRAM", "Alpha FILE ,DRIVER('Clarion')"}),
       2,
       {"Alpha FILE "},
       {"Alpha"}},
      {"first file of another driver", crlf_lines(block("Alpha", "ASCII") + a), 0, {}, {}},
      {"driver in other letters",
       crlf_lines(a + block("Beta", "CLARION") + c),
       0,
       a_out,
       {"Alpha"}},
      {"three, another driver, two more",
       crlf_lines(a + b + c + block("Delta", "TopSpeed") + block("Eps") + block("Zeta")),
       0,
       a_out + b_out + c_out,
       {"Alpha", "Beta", "Gamma"}},
      {"INCLUDE on a head: entry written, head not",
       crlf_lines(a + Lines{head("Beta", "FILE,DRIVER('Clarion'),INCLUDE('B.CLW')"), record}),
       0,
       a_out,
       {"Alpha", "Beta"}},
      // A later head is any non-blank line, without its leading blanks.
      {"comment after a block ends the run",
       crlf_lines(a + Lines{"  ! end of files"} + b),
       0,
       a_out,
       {"Alpha"}},
      {"indented next head and blank-only lines between",
       crlf_lines(Lines(a.begin(), a.end() - 1) + Lines{blanks(4), "", "   " + b[0]} +
                  Lines(b.begin() + 1, b.end())),
       0,
       Lines(a_out.begin(), a_out.end() - 1) + Lines{""} + b_out,
       {"Alpha", "Beta"}},
      {"head line as the last line",
       crlf_lines(a + Lines{b[0]}),
       0,
       a_out + Lines{head("Beta", "FILE,PRE(B)")},
       {"Alpha", "Beta"}},
      {"head line as the last line, no line end",
       crlf_lines(a) + head("Beta", "FILE,DRIVER('Clarion')"),
       0,
       a_out + Lines{head("Beta", "FILE")},
       {"Alpha", "Beta"}},
      {"source ends inside a body",
       crlf_lines(Lines(a.begin(), a.end() - 2)),
       0,
       Lines(a_out.begin(), a_out.end() - 2),
       {"Alpha"}},
      {"source ends inside a body, no line end",
       crlf_lines(Lines(a.begin(), a.end() - 2)) + end_file + "   ",
       0,
       Lines(a_out.begin(), a_out.end() - 1),
       {"Alpha"}},
      {"source ends among the blank lines after a block",
       crlf_lines(a + Lines{"", blanks(3)}),
       0,
       a_out,
       {"Alpha"}},
      {"Ctrl-Z ends the source", crlf_lines(a) + "\x1a" + crlf_lines(b), 0, a_out, {"Alpha"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = convert(c.source);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.fil, crlf_lines(c.fil));
    EXPECT_EQ(o.bat, script_for(c.labels));
    EXPECT_EQ(o.out, dots(c.dots) + echoed(c.fil));
  }
}

TEST(Conversion, DotsComeInRowsOfEighty) {
  for (int count : {1, 79, 80, 81, 160, 161}) {
    SCOPED_TRACE(count);
    Lines source(static_cast<std::size_t>(count), "  ! preamble");
    Outcome o = convert(crlf_lines(source + block("Alpha")));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out.substr(0, dots(count).size()), dots(count));
  }
}

struct HeadCase {
  const char* name;
  std::string first_head;  // exactly as in the source
  std::string written;     // the head line in NAME.fil
  std::string label;       // the label in update_.bat
};

TEST(Conversion, HeadLineEdits) {
  const std::string long_label = "CustomerOrderHistoryArchive123";  // 30 characters
  const HeadCase cases[] = {
      {"only the first THREAD goes", "Alpha FILE,DRIVER('Clarion'),THREAD,PRE(A),THREAD",
       "Alpha FILE,PRE(A),THREAD", "Alpha"},
      {"driver cut before the label is taken",
       "Al,DRIVER('Clarion')pha FILE,DRIVER('Clarion'),PRE(A)",
       "Alpha FILE,DRIVER('Clarion'),PRE(A)", "Alpha"},
      {"trailing blanks kept", head("Alpha", "FILE,DRIVER('Clarion'),PRE(A)") + blanks(3),
       head("Alpha", "FILE,PRE(A)") + blanks(3), "Alpha"},
      {"a second driver attribute stays", "A FILE,DRIVER('Clarion'),DRIVER('Clarion')",
       "A FILE,DRIVER('Clarion')", "A"},
      // The label in the entries is the head's first word, whatever column the word FILE starts
      // in and however long the word is, so each entry names the structure NAME.fil declares.
      {"FILE in column 22", head("Customer", "FILE,DRIVER('Clarion'),PRE(CUS)"),
       head("Customer", "FILE,PRE(CUS)"), "Customer"},
      {"FILE right after the label", "Cust FILE,DRIVER('Clarion'),PRE(CU)", "Cust FILE,PRE(CU)",
       "Cust"},
      {"label of 30 characters", long_label + " FILE,DRIVER('Clarion'),PRE(C)",
       long_label + " FILE,PRE(C)", long_label},
      {"label of 21 characters, FILE in column 22", "ExactlyTwentyOneChars FILE,DRIVER('Clarion')",
       "ExactlyTwentyOneChars FILE", "ExactlyTwentyOneChars"},
      // Colons stay, and names that only look like devices are names.
      {"label with colons", "SSEC::User FILE,DRIVER('Clarion')", "SSEC::User FILE", "SSEC::User"},
      {"COM10 and CONSOLE are no devices", "COM10:CONSOLE FILE,DRIVER('Clarion')",
       "COM10:CONSOLE FILE", "COM10:CONSOLE"},
      {"NULL and LPT are no devices", "NULL.LPT FILE,DRIVER('Clarion')", "NULL.LPT FILE",
       "NULL.LPT"},
      {"tab after the label", "Cust\tFILE,DRIVER('Clarion'),PRE(CU)", "Cust\tFILE,PRE(CU)", "Cust"},
      {"tab inside the padding", "Cust" + blanks(3) + "\t" + blanks(13) + "FILE,DRIVER('Clarion')",
       "Cust" + blanks(3) + "\t" + blanks(13) + "FILE", "Cust"},
      // Bytes above 127 go into the script as they are, those that share their low six bits with
      // "^" and "|" too.
      {"high bytes in the label", "A\x9E\xBC\xDE\xFC FILE,DRIVER('Clarion')",
       "A\x9E\xBC\xDE\xFC FILE", "A\x9E\xBC\xDE\xFC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines fil{c.written, record, end_file, ""};
    Outcome o = convert(crlf_lines(Lines{"  PROGRAM", c.first_head, record, end_file, ""}));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.fil, crlf_lines(fil));
    EXPECT_EQ(o.bat, script_for({c.label}));
    EXPECT_EQ(o.out, dots(1) + echoed(fil));
  }
}

struct BodyCase {
  const char* name;
  Lines body;     // between the head and the closing blank line
  Lines written;  // the same lines as NAME.fil holds them
};

TEST(Conversion, BodyLineEdits) {
  const BodyCase cases[] = {
      {"double colon anywhere drops the line",
       {field("Remark::Old", "STRING(10)"), field("Note", "STRING(1) ! a::b"), "A::B", "::"},
       {}},
      {"label reaching past column 24",
       {"ShippingAddressLine1Extra" + blanks(3) + "STRING(40)"},
       {"NewField_1" + blanks(14) + "a" + blanks(3) + "STRING(40)"}},
      {"statement starting within 24 columns",
       {"CustomerNumberKey KEY(CUS:Number)"},
       {"NewField_1" + blanks(14) + "S:Number)"}},
      {"exactly 13 characters", {blanks(10) + "END"}, {"NewField_1" + blanks(3)}},
      {"14 characters with a blank in column 13", {"ABCDEFGHIJKL X"}, {"ABCDEFGHIJKL X"}},
      {"trailing blanks dropped, tabs kept",
       {field("Name", "STRING(30)") + blanks(5), field("Code", "BYTE\t") + blanks(2)},
       {field("Name", "STRING(30)"), field("Code", "BYTE\t")}},
      // Blanks are looked for sixteen bytes at a time from the end: here the last 16 or 32 are
      // blanks and the 16 before them hold none.
      {"trailing blanks in whole sixteens",
       {field("Name", "STRING(30),NAME('X')") + blanks(16),
        field("Code", "STRING(30),NAME('Y')") + blanks(32)},
       {field("Name", "STRING(30),NAME('X')"), field("Code", "STRING(30),NAME('Y')")}},
      {"tab in column 13 counts as no blank",
       {"Number      \t" + blanks(12) + "LONG"},
       {"NewField_1" + blanks(3) + blanks(12) + "LONG"}},
      {"the counter runs on through the block",
       {key("FirstKey12345", "KEY(A)"), key("SecondKey1234", "KEY(B)")},
       {"NewField_1" + blanks(15) + "KEY(A)", "NewField_2" + blanks(15) + "KEY(B)"}},
      {"line feed inside a line", {field("Number", "LONG\nX")}, {field("Number", "LONG\nX")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines fil = Lines{"A FILE"} + c.written + Lines{""};
    Outcome o =
        convert(crlf_lines(Lines{"A FILE,DRIVER('Clarion')"} + c.body + Lines{"", "Z FILE"}));
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.fil, crlf_lines(fil));
    EXPECT_EQ(o.bat, script_for({"A"}));
    EXPECT_EQ(o.out, dots(0) + echoed(fil));
  }
}

TEST(Conversion, ShortBodyLineStopsWithEverythingBeforeItKept) {
  for (const std::string& short_line :
       {std::string("  END"), std::string("\t"), std::string("ABCDEFGHIJKL") + blanks(5)}) {
    SCOPED_TRACE(short_line);
    Lines source = Lines{"  PROGRAM"} + block("Alpha") +
                   Lines{head("Beta", "FILE,DRIVER('Clarion'),PRE(B)"),
                         key("BetaNumberKey", "KEY(B:Number)"), short_line, end_file, ""} +
                   block("Gamma");
    Lines fil = converted("Alpha", 1) +
                Lines{head("Beta", "FILE,PRE(B)"), "NewField_2" + blanks(15) + "KEY(B:Number)"};
    Outcome o = convert(crlf_lines(source));
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.fil, crlf_lines(fil));
    EXPECT_EQ(o.bat, script_for({"Alpha", "Beta"}));
    EXPECT_NE(report_address(o.out, dots(1) + echoed(fil), "Illegal function call"), "") << o.out;
  }
}

// The header is written before the source is read, so it stays whatever stops the run.
TEST(Conversion, FailureInThePreambleKeepsTheHeader) {
  Outcome o = convert("  PROGRAM\r\n  MAP\r\n" + std::string(32767, 'x') + "\r\n");
  EXPECT_EQ(o.status, 255);
  EXPECT_EQ(o.fil, "");
  EXPECT_EQ(o.bat, script_for({}));
  // The report ends the unfinished row of dots.
  EXPECT_NE(report_address(o.out, "..", "Illegal function call"), "") << o.out;
}

TEST(Conversion, FieldCounterWrapsPast32767) {
  // Labels of 24 characters leave room for the whole number, sign included.
  const std::string line = "ABCDEFGHIJKLMNOPQRSTUVWX LONG";
  Lines source{"A FILE,DRIVER('Clarion')"};
  source.insert(source.end(), 32770, line);
  Outcome o = convert(crlf_lines(source + Lines{""}));
  ASSERT_EQ(o.status, 0);
  ASSERT_TRUE(o.fil);
  const std::string& fil = *o.fil;
  auto label_at = [&](std::size_t index) {  // the label of body line `index`, 1-based
    std::size_t at = 0;
    for (std::size_t i = 0; i < index; ++i)
      at = fil.find("\r\n", at) + 2;
    return fil.substr(at, fil.find("\r\n", at) - at);
  };
  EXPECT_EQ(label_at(1), "NewField_1" + blanks(14) + " LONG");
  EXPECT_EQ(label_at(32767), "NewField_32767" + blanks(10) + " LONG");
  EXPECT_EQ(label_at(32768), "NewField_-32768" + blanks(9) + " LONG");
  EXPECT_EQ(label_at(32770), "NewField_-32766" + blanks(9) + " LONG");
  EXPECT_EQ(fil.size(), 8 + 32770 * (line.size() + 2) + 2);
}

// Where the base name comes from decides its case in every name and entry.
TEST(Conversion, BaseNameFromTailOrPrompt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    std::string prompt_echo;  // what the prompt leaves on the stream
    std::string fil_name;     // as created
    std::string base;         // as in the entries
  };
  const std::string prompt = "Enter filename (No Extension) ? ";
  const Case cases[] = {
      {"tail in upper case", {"shop"}, "", "", "SHOP.fil", "SHOP"},
      {"leading blanks of the tail dropped", {"  shop"}, "", "", "SHOP.fil", "SHOP"},
      {"prompt reply kept as typed", {}, "shop\r", prompt + "shop\r\n", "shop.fil", "shop"},
      {"blank tail asks", {"   "}, "Shop\r", prompt + "Shop\r\n", "Shop.fil", "Shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("shop.clw", crlf_lines(block("Alpha")));
    RunResult r = run_reframe(dir.path(), arguments(c.args, c.input));
    Lines fil = converted("Alpha", 1);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, c.prompt_echo + dots(0) + echoed(fil));
    EXPECT_EQ(dir.read(c.fil_name), crlf_lines(fil));
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      files += e.is_regular_file();
    EXPECT_EQ(files, 3u);  // the source, one NAME.fil, update_.bat
    EXPECT_EQ(dir.read("update_.bat"), script_for({"Alpha"}, c.base));
  }
}

// The script names the source's directory the way the interpreter reads a path, with "\" between
// its parts; the files themselves are opened by the name as given.
TEST(Conversion, BaseNameWithADirectory) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string fil_name;  // as created, below the scratch directory
    std::string base;      // as in the entries
  };
  const Case cases[] = {
      {{"work\\shop"}, "", "work/SHOP.fil", "WORK\\SHOP"},
      {{"work/shop"}, "", "work/SHOP.fil", "WORK\\SHOP"},
      {{"./work//shop"}, "", "work/SHOP.fil", ".\\WORK\\\\SHOP"},
      {{}, "work\\shop\r", "work/shop.fil", "work\\shop"},
      {{}, "work/shop\r", "work/shop.fil", "work\\shop"},
      {{}, "./Work/shop\r", "work/shop.fil", ".\\Work\\shop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    TempDir dir;
    dir.write("work/shop.clw", crlf_lines(block("Alpha")));
    RunResult r = run_reframe(dir.path(), arguments(c.args, c.input));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir.read(c.fil_name), crlf_lines(converted("Alpha", 1)));
    // The script lies in the current directory and names the source's directory.
    EXPECT_EQ(dir.read("update_.bat"), script_for({"Alpha"}, c.base));
    EXPECT_FALSE(dir.read("work/update_.bat"));
  }
}

// Values that would make update_.bat run or redirect something else, that the interpreter would
// rewrite ("^" escapes, "/" starts a switch), and labels and base names that would not reach cfil
// as one word or are missing, are refused before any byte of their entry.
TEST(Conversion, ScriptRefusesUnsafeValues) {
  struct Case {
    std::string base;
    std::string label_line;
    bool typed = false;  // the base name is a quoted reply at the prompt
  };
  const Case cases[] = {
      {"SHOP", "X>CUSTOMER.DAT FILE,DRIVER('Clarion')"},
      {"SHOP", "X<IN FILE,DRIVER('Clarion')"},
      {"SHOP", "A|DEL *.* FILE,DRIVER('Clarion')"},
      {"SHOP", "A&FORMAT FILE,DRIVER('Clarion')"},
      {"SHOP", "A%PATH% FILE,DRIVER('Clarion')"},
      {"SHOP", "A\nDEL X FILE,DRIVER('Clarion')"},
      {"SHOP", "A\x1b[2J FILE,DRIVER('Clarion')"},
      {"SHOP", std::string("A\x01 FILE,DRIVER('Clarion')")},
      {"SHOP", "B=1 FILE,DRIVER('Clarion')"},
      {"SHOP", "B,C FILE,DRIVER('Clarion')"},
      {"SHOP", "B;C FILE,DRIVER('Clarion')"},
      {"SHOP", "B\"C\" FILE,DRIVER('Clarion')"},
      // The label is taken while ",THREAD" is still in the head line.
      {"SHOP", "B,THREAD FILE,DRIVER('Clarion')"},
      // Column 1 blank (a later head loses its leading blanks, not a tab), or no head left at all.
      {"SHOP", "\tBeta FILE,DRIVER('Clarion')"},
      {"SHOP", "\t  Beta FILE,DRIVER('Clarion')"},
      {"SHOP", ",DRIVER('Clarion')"},
      {"SHOP", "Cu^st FILE,DRIVER('Clarion')"},
      {"SHOP", "Cu/Dst FILE,DRIVER('Clarion')"},
      // Delayed expansion reads "!NAME!" as a variable and drops a lone "!".
      {"SHOP", "Cu!PATH!st FILE,DRIVER('Clarion')"},
      {"SHOP", "!ProgramFiles! FILE,DRIVER('Clarion')"},
      // A path: another host's share, or a folder outside the script's own.
      {"SHOP", "\\\\host\\share\\x FILE,DRIVER('Clarion')"},
      {"SHOP", "..\\..\\Data\\Cust FILE,DRIVER('Clarion')"},
      // "if" takes a parenthesis for a block; "*" and "?" make "if exist" match other files.
      {"SHOP", "A( FILE,DRIVER('Clarion')"},
      {"SHOP", "(A) FILE,DRIVER('Clarion')"},
      {"SHOP", "A) FILE,DRIVER('Clarion')"},
      {"SHOP", "A* FILE,DRIVER('Clarion')"},
      {"SHOP", "A? FILE,DRIVER('Clarion')"},
      // A device is there in every folder, whatever follows its name after a dot.
      {"SHOP", "NUL FILE,DRIVER('Clarion')"},
      {"SHOP", "con FILE,DRIVER('Clarion')"},
      {"SHOP", "Aux FILE,DRIVER('Clarion')"},
      {"SHOP", "prN FILE,DRIVER('Clarion')"},
      {"SHOP", "COM1 FILE,DRIVER('Clarion')"},
      {"SHOP", "com9 FILE,DRIVER('Clarion')"},
      {"SHOP", "LPT1 FILE,DRIVER('Clarion')"},
      {"SHOP", "Lpt9 FILE,DRIVER('Clarion')"},
      {"SHOP", "NUL.x FILE,DRIVER('Clarion')"},
      {"SHOP", "Con.Cust.Old FILE,DRIVER('Clarion')"},
      {"SHOP", "LPT3. FILE,DRIVER('Clarion')"},
      // After a colon, as after a drive letter, the name is still the device's.
      {"SHOP", "A:NUL FILE,DRIVER('Clarion')"},
      {"SHOP", "Old::Com2.x FILE,DRIVER('Clarion')"},
      {"SHOP", "CON:x FILE,DRIVER('Clarion')"},
      // The entry's third line would be 8,192 bytes, one more than the interpreter reads.
      {"SHOP", std::string(4077, 'L') + " FILE,DRIVER('Clarion')"},
      {"S&P", "Beta FILE,DRIVER('Clarion')"},
      {"S%P", "Beta FILE,DRIVER('Clarion')"},
      {"S^P", "Beta FILE,DRIVER('Clarion')"},
      {"S!P", "Beta FILE,DRIVER('Clarion')"},
      {"S(P)", "Beta FILE,DRIVER('Clarion')"},
      {"S)P", "Beta FILE,DRIVER('Clarion')"},
      // A blank anywhere in the base name would split it into two words of cfil's command line.
      {"SH OP", "Beta FILE,DRIVER('Clarion')"},
      {"SHOP  ", "Beta FILE,DRIVER('Clarion')"},
      {"sh op", "Beta FILE,DRIVER('Clarion')", true},
      {" shop", "Beta FILE,DRIVER('Clarion')", true},
      {"shop ", "Beta FILE,DRIVER('Clarion')", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.label_line.substr(0, 60));
    TempDir dir;
    // The first file's entry comes before the base name or the label is judged.
    Lines source = Lines{"  PROGRAM", "Alpha FILE,DRIVER('Clarion')",
                         record,      end_file,
                         "",          c.label_line,
                         record,      end_file,
                         ""};
    dir.write(c.base + ".clw", crlf_lines(source));
    RunResult r = run_reframe(
        dir.path(), c.typed ? arguments({}, "\"" + c.base + "\"\r") : arguments({c.base}));
    EXPECT_EQ(r.status, 255);
    if (c.base == "SHOP") {
      Lines fil{"Alpha FILE", record, end_file, ""};
      EXPECT_EQ(dir.read("SHOP.fil"), crlf_lines(fil));
      EXPECT_EQ(dir.read("update_.bat"), script_for({"Alpha"}));
      EXPECT_NE(report_address(r.out, dots(1) + echoed(fil), "Bad file name"), "") << r.out;
    } else {
      // A base name that the entries cannot carry is refused before the source is opened: no
      // output is made.
      EXPECT_EQ(dir.read(c.base + ".fil"), std::nullopt);
      EXPECT_EQ(dir.read("update_.bat"), std::nullopt);
      std::string prompt =
          c.typed ? "Enter filename (No Extension) ? \"" + c.base + "\"\r\n" : std::string();
      EXPECT_NE(report_address(r.out, prompt, "Bad file name"), "") << r.out;
    }
  }
}

// The entry's longest line may reach the 8,191 bytes that the interpreter reads, and no more.
TEST(Conversion, ScriptLinesUpToTheInterpretersLongest) {
  for (std::size_t length : {4076u, 4077u}) {
    SCOPED_TRACE(length);
    const std::string label(length, 'L');
    TempDir dir;
    dir.write("SHOPS.clw", crlf_lines(Lines{label + " FILE,DRIVER('Clarion')", record, ""}));
    RunResult r = run_reframe(dir.path(), arguments({"SHOPS"}));
    if (length == 4076) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(dir.read("update_.bat"), script_for({label}, "SHOPS"));
      EXPECT_EQ(("if not exist " + label + ".dat cfil SHOPS.fil " + label + " I= /v").size(),
                8191u);
    } else {
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(dir.read("update_.bat"), script_for({}));
      EXPECT_EQ(dir.read("SHOPS.fil"), "");
    }
  }
}

// A refused run touches nothing. A base name that the script cannot carry is refused before any
// file is opened (a source that is a FIFO without a writer would keep an open waiting), and an
// output that cannot be opened leaves the one opened before it with its bytes.
TEST(Conversion, RefusedRunTouchesNothing) {
  const std::string earlier_fil = "earlier SHOP.fil\r\n";
  const std::string earlier_bat = "@echo off\r\nrem earlier script\r\n";
  for (const std::string folder : {"a%b", "a^b", "a&b", "a b", "a!b", "a(b)", "a|b", "a<b"}) {
    SCOPED_TRACE(folder);
    TempDir dir;
    dir.write(folder + "/SHOP.clw", crlf_lines(block("Alpha")));
    dir.write(folder + "/SHOP.fil", earlier_fil);
    dir.write("update_.bat", earlier_bat);
    RunResult r = run_reframe(dir.path(), arguments({folder + "/shop"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(report_address(r.out, "", "Bad file name"), "") << r.out;
    EXPECT_EQ(dir.read(folder + "/SHOP.fil"), earlier_fil);
    EXPECT_EQ(dir.read("update_.bat"), earlier_bat);
  }
  {
    TempDir dir;
    std::filesystem::create_directory(dir.file("a%b"));
    ASSERT_EQ(mkfifo(dir.file("a%b/SHOP.clw").c_str(), 0600), 0);
    RunResult r = run_reframe(dir.path(), arguments({"a%b/shop"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(report_address(r.out, "", "Bad file name"), "") << r.out;
    EXPECT_FALSE(dir.read("a%b/SHOP.fil"));
    EXPECT_FALSE(dir.read("update_.bat"));
  }
  // update_.bat a directory, or one that the user may not write: NAME.fil keeps its bytes.
  {
    TempDir dir;
    dir.write("SHOP.clw", crlf_lines(block("Alpha")));
    dir.write("SHOP.fil", earlier_fil);
    std::filesystem::create_directory(dir.file("update_.bat"));
    RunResult r = run_reframe(dir.path(), arguments({"shop"}));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(report_address(r.out, "", "Path/File access error"), "") << r.out;
    EXPECT_EQ(dir.read("SHOP.fil"), earlier_fil);
  }
}

// The first head is taken exactly as read: indented, it has no label, and the run stops before
// anything of it is written.
TEST(Conversion, FirstHeadIndentedHasNoLabel) {
  for (const std::string& indent : {std::string(" "), std::string("\t"), blanks(4) + "\t"}) {
    SCOPED_TRACE(indent);
    Outcome o = convert(
        crlf_lines(Lines{"  PROGRAM", indent + head("Alpha", "FILE,DRIVER('Clarion'),PRE(A)"),
                         record, end_file, ""} +
                   block("Beta")));
    EXPECT_EQ(o.status, 255);
    EXPECT_EQ(o.fil, "");
    EXPECT_EQ(o.bat, script_for({}));
    EXPECT_NE(report_address(o.out, dots(1), "Bad file name"), "") << o.out;
  }
}

TEST(Conversion, MissingSourceLeavesOutputsUntouched) {
  TempDir dir;
  dir.write("SHOP.fil", "earlier SHOP.fil\r\n");
  dir.write("update_.bat", "@echo off\r\nrem earlier script\r\n");
  RunResult r = run_reframe(dir.path(), arguments({"SHOP"}));
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(report_address(r.out, "", "File not found"), "") << r.out;
  EXPECT_EQ(dir.read("SHOP.fil"), "earlier SHOP.fil\r\n");
  EXPECT_EQ(dir.read("update_.bat"), "@echo off\r\nrem earlier script\r\n");
  EXPECT_FALSE(dir.read("SHOP.clw"));
}

// Each failing call of the conversion is reported at an address of its own, and always the same
// one for the same call.
TEST(Conversion, ReportNamesTheFailingCall) {
  const std::string head_line = "A FILE,DRIVER('Clarion')\r\n";
  const std::string too_long(32767, 'x');
  struct Case {
    const char* site;
    std::string source;
    bool have_source;
    std::string blocker;  // a directory made where an output should go
    std::string base;
    std::string text;
  };
  const Case cases[] = {
      {"open source", "", false, "", "SHOP", "File not found"},
      {"open NAME.fil", head_line, true, "SHOP.fil", "SHOP", "Path/File access error"},
      {"open update_.bat", head_line, true, "update_.bat", "SHOP", "Path/File access error"},
      {"preamble read", "  PROGRAM\r\n" + too_long, true, "", "SHOP", "Illegal function call"},
      {"body read", head_line + too_long, true, "", "SHOP", "Illegal function call"},
      {"blank-line read", head_line + "\r\n" + too_long, true, "", "SHOP", "Illegal function call"},
      {"column test", head_line + "  END\r\n", true, "", "SHOP", "Illegal function call"},
      {"column test", "  PROGRAM\r\n" + head_line + "NumberKey123456 KEY\r\nABC\r\n", true, "",
       "SHOP", "Illegal function call"},
      {"label check", "A>B FILE,DRIVER('Clarion')\r\n", true, "", "SHOP", "Bad file name"},
      {"label check", "A=B FILE,DRIVER('Clarion')\r\n", true, "", "SHOP", "Bad file name"},
      {"label check", " A FILE,DRIVER('Clarion')\r\n", true, "", "SHOP", "Bad file name"},
      {"base name check", head_line, true, "", "S&P", "Bad file name"},
  };
  std::map<std::string, std::string> address_of_site;
  std::set<std::string> addresses;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    TempDir dir;
    if (c.have_source) dir.write(c.base + ".clw", c.source);
    if (!c.blocker.empty()) std::filesystem::create_directory(dir.file(c.blocker));
    RunResult r = run_reframe(dir.path(), arguments({c.base}));
    EXPECT_EQ(r.status, 255);
    std::size_t start = r.out.find("\r\n" + c.text);
    ASSERT_NE(start, std::string::npos) << r.out;
    std::string address = report_address(r.out, r.out.substr(0, start), c.text);
    ASSERT_NE(address, "") << r.out;
    auto [known, fresh] = address_of_site.emplace(c.site, address);
    if (fresh) {
      EXPECT_TRUE(addresses.insert(address).second) << address << " is named twice";
    } else {
      EXPECT_EQ(known->second, address);
    }
  }
}

}  // namespace
