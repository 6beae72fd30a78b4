// The options of the real binary: what each first word answers on which stream with which
// status, and that an answer touches no file and sends no escape sequence, in a terminal or not.
// "--" ends the options and leaves an ordinary run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/commands.h"
#include "support/run.h"
#include "support/tmux.h"

namespace reframe::testing {
namespace {

namespace fs = std::filesystem;

const std::string shop_source = crlf_lines({
    "  PROGRAM",
    "Customer             FILE,DRIVER('Clarion'),PRE(CUS)",
    "Record                   RECORD,PRE()",
    "Number                      LONG",
    "                         END",
    "                     END",
    "",
});

// Every file of the directory with its bytes.
std::map<std::string, std::string> files_of(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    files[name] = dir.read(name).value_or("<unreadable>");
  }
  return files;
}

// A directory where an ordinary run would write: a source and an older script beside it.
void fill(const TempDir& dir) {
  dir.write("SHOP.clw", shop_source);
  dir.write("update_.bat", "older\r\n");
}

std::string refusal(const std::string& word) {
  return "reframe: unknown option " + word + "; to take it as the base name, write: reframe -- " +
         word + "\nTry 'reframe --help' for more information.\n";
}

TEST(Options, AnswerOnTheirOwnStreamAndTouchNothing) {
  const std::string version = "reframe " REFRAME_VERSION "\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // "help", "check": the help text or the report, checked by its parts
    std::string err;
  };
  const Case cases[] = {
      {{"--help"}, 0, "help", ""},
      {{"--help", "shop"}, 0, "help", ""},
      {{"--version"}, 0, version, ""},
      {{"--version", "--help"}, 0, version, ""},
      {{"--frobnicate"}, 2, "", refusal("--frobnicate")},
      {{"--HELP"}, 2, "", refusal("--HELP")},
      {{"---"}, 2, "", refusal("---")},
      {{"--help=all"}, 2, "", refusal("--help=all")},
      {{"--check", "shop"}, 0, "check", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    TempDir dir;
    fill(dir);
    const auto before = files_of(dir);
    RunOptions options;
    options.args = c.args;
    options.stdin_bytes = "shop\r";  // a prompt would take it and run
    options.stderr_apart = true;
    RunResult result = run_reframe(dir.path(), options);
    EXPECT_EQ(result.status, c.status);
    if (c.out == "help") {
      EXPECT_EQ(result.out.rfind("Usage: reframe [--] [NAME...]\n", 0), 0u) << result.out;
      for (const char* part : {"--check NAME...", "--help", "--version", "  --  ", "NAME.fil",
                               "update_.bat", "reframe(1)", "With --check: 0"}) {
        EXPECT_NE(result.out.find(part), std::string::npos) << part;
      }
      EXPECT_EQ(result.out.back(), '\n');
    } else if (c.out == "check") {
      EXPECT_EQ(result.out.rfind("SHOP.clw:2: note: Customer converted: ", 0), 0u) << result.out;
      EXPECT_TRUE(result.out.ends_with("; 0 warnings, 0 errors\n")) << result.out;
    } else {
      EXPECT_EQ(result.out, c.out);
    }
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(files_of(dir), before);
  }
}

// The SYNOPSIS of the manual page as plain lines: the font macros joined as groff joins them,
// a line for every .br.
std::vector<std::string> manual_synopsis() {
  std::ifstream in(REFRAME_SOURCE_DIR "/man/reframe.1");
  std::vector<std::string> lines;
  std::string current;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(".SH")) {
      if (inside) break;
      inside = line == ".SH SYNOPSIS";
      continue;
    }
    if (!inside) continue;
    if (line == ".br") {
      lines.push_back(current);
      current.clear();
      continue;
    }
    std::string macro = line.substr(0, line.find(' '));
    std::string rest = line.size() > macro.size() ? line.substr(macro.size() + 1) : "";
    // The words of the line, a quoted one kept whole; two-font macros join them without a blank.
    std::vector<std::string> words;
    for (std::size_t i = 0; i < rest.size();) {
      if (rest[i] == ' ') {
        ++i;
      } else if (rest[i] == '"') {
        std::size_t end = rest.find('"', i + 1);
        words.push_back(rest.substr(i + 1, end - i - 1));
        i = end + 1;
      } else {
        std::size_t end = std::min(rest.find(' ', i), rest.size());
        words.push_back(rest.substr(i, end - i));
        i = end;
      }
    }
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i > 0 && (macro == ".B" || macro == ".I")) text += ' ';
      text += words[i];
    }
    for (std::size_t at; (at = text.find("\\-")) != std::string::npos;)
      text.erase(at, 1);
    if (!current.empty()) current += ' ';
    current += text;
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

TEST(Options, HelpShowsTheUsageOfTheManualsSynopsis) {
  TempDir dir;
  RunOptions options;
  options.args = {"--help"};
  RunResult result = run_reframe(dir.path(), options);
  std::vector<std::string> usage;
  std::istringstream out(result.out);
  for (std::string line; std::getline(out, line) && !line.empty();)
    usage.push_back(line.substr(line.find("reframe")));
  std::vector<std::string> synopsis = manual_synopsis();
  ASSERT_EQ(synopsis.size(), 3u);
  EXPECT_EQ(synopsis[0], "reframe [--] [NAME...]");
  EXPECT_EQ(usage, synopsis);
}

TEST(Options, HelpThatCannotBeWrittenFailsOnStandardError) {
  TempDir dir;
  RunOptions options;
  options.args = {"--help"};
  options.stderr_apart = true;
  options.stdout_device = "/dev/full";
  RunResult result = run_reframe(dir.path(), options);
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "reframe: cannot write to standard output\n");
}

// After "--" the run is the run of the words that follow, byte for byte.
TEST(Options, DoubleDashLeavesTheRunOfTheWordsAfterIt) {
  struct Case {
    std::vector<std::string> with_dash;
    std::vector<std::string> without;
  };
  const Case cases[] = {
      {{"--"}, {}},                        // the prompt, which takes "shop" from the input
      {{"--", "shop"}, {"shop"}},          // the base name SHOP
      {{"--", "nosuch"}, {"nosuch"}},      // File not found, status 255
      {{"--", "sh", "op"}, {"sh", "op"}},  // words joined by a blank: Bad file name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.with_dash.size());
    TempDir a;
    TempDir b;
    fill(a);
    fill(b);
    RunOptions options;
    options.stdin_bytes = "shop\r";
    options.stderr_apart = true;
    options.args = c.with_dash;
    RunResult dashed = run_reframe(a.path(), options);
    options.args = c.without;
    RunResult plain = run_reframe(b.path(), options);
    EXPECT_EQ(dashed.status, plain.status);
    EXPECT_EQ(dashed.out, plain.out);
    EXPECT_EQ(dashed.err, plain.err);
    EXPECT_EQ(files_of(a), files_of(b));
  }
}

// A base name that begins as an option does: after "--", or with a single "-", which starts no
// option at all. Either is an ordinary run.
TEST(Options, BaseNamesThatBeginWithADash) {
  struct Case {
    std::vector<std::string> args;
    std::string base;  // as the files are named
  };
  const Case cases[] = {
      {{"--", "--help"}, "--HELP"},
      {{"-shop"}, "-SHOP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    TempDir dir;
    dir.write(c.base + ".clw", shop_source);
    RunOptions options;
    options.args = c.args;
    options.stderr_apart = true;
    RunResult result = run_reframe(dir.path(), options);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.err, "");
    ASSERT_TRUE(dir.read(c.base + ".fil").has_value());
    EXPECT_NE(dir.read("update_.bat").value_or("").find("cfil " + c.base + ".fil Customer /v"),
              std::string::npos);
  }
}

// In a terminal the answer follows what the screen held, and the terminal's modes stay.
TEST(Options, InATerminalTheScreenAndModesStay) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  struct Case {
    std::string word;
    int status;
    std::string last_row;
  };
  const Case cases[] = {
      {"--version", 0, "reframe " REFRAME_VERSION},
      {"--help", 0, "The manual page reframe(1) describes the tool in full."},
      {"--nosuch", 2, "Try 'reframe --help' for more information."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    TempDir dir;
    fill(dir);
    const auto before = files_of(dir);
    TmuxOptions options;
    options.columns = 120;
    options.directory = dir.path();
    Tmux tmux(on_a_full_screen(reframe({c.word})), options);
    ASSERT_TRUE(tmux.wait_ended()) << tmux.screen_text();
    EXPECT_EQ(tmux.exit_status(), c.status);
    // The answer is the last thing on the screen; the lines of the filling above it stay.
    EXPECT_TRUE(tmux.wait_for_screen([&](const std::vector<std::string>& rows) {
      return rows[23] == c.last_row && rows[0] != "";
    })) << tmux.screen_text();
    if (c.word == "--version") {
      EXPECT_EQ(tmux.screen()[22], "30");
    }
    EXPECT_EQ(tmux.modes_after(), tmux.modes_before());
    EXPECT_EQ(files_of(dir), before);
  }
}

}  // namespace
}  // namespace reframe::testing
