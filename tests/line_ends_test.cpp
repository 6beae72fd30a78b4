// How the real binary reads line ends: a source with LF line ends converts as its CR LF form;
// a CR LF source keeps an LF inside its line; a pipe is judged by its first read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "support/fifo.h"
#include "support/run.h"

namespace {

using reframe::testing::open_fifo_writer;
using reframe::testing::run_reframe;
using reframe::testing::RunOptions;
using reframe::testing::RunResult;
using reframe::testing::TempDir;
using reframe::testing::write_all;

std::string example() {
  return reframe::testing::example_source();
}

std::string replaced(std::string text, const std::string& from, const std::string& to,
                     bool every = true) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
    if (!every) break;
  }
  return text;
}

struct Outcome {
  int status = -1;
  std::string out;
  std::optional<std::string> fil;
  std::optional<std::string> bat;
};

RunOptions shop() {
  RunOptions options;
  options.args = {"SHOP"};
  return options;
}

Outcome convert(const std::string& source) {
  TempDir dir;
  dir.write("SHOP.clw", source);
  RunResult r = run_reframe(dir.path(), shop());
  return {r.status, r.out, dir.read("SHOP.fil"), dir.read("update_.bat")};
}

void expect_same(const Outcome& got, const Outcome& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.fil, want.fil);
  EXPECT_EQ(got.bat, want.bat);
  EXPECT_EQ(got.out, want.out);
}

TEST(LineEnds, LfSourceConvertsToTheBytesOfItsCrLfForm) {
  const std::string crlf = example();
  ASSERT_NE(crlf.find("\r\n"), std::string::npos);
  Outcome want = convert(crlf);
  ASSERT_EQ(want.status, 0);
  ASSERT_NE(want.fil->find("NewField_1"), std::string::npos);
  expect_same(convert(replaced(crlf, "\r\n", "\n")), want);
}

// One CR among the first bytes: every LF stays inside its line, as in any CR LF source.
TEST(LineEnds, StrayLfInACrLfSourceStaysInItsLine) {
  const std::string crlf = example();
  Outcome normal = convert(crlf);
  ASSERT_EQ(normal.status, 0);

  // "  PROGRAM" LF "  MAP" is one line before the first structure: one dot fewer.
  Outcome early = convert(replaced(crlf, "  PROGRAM\r\n", "  PROGRAM\n"));
  EXPECT_EQ(early.status, 0);
  EXPECT_EQ(early.fil, normal.fil);
  EXPECT_EQ(early.bat, normal.bat);
  ASSERT_EQ(normal.out.substr(0, 6), "....\r\n");
  EXPECT_EQ(early.out, normal.out.substr(1));

  // Inside a structure the joined line is written with its LF, and shown as two rows.
  const std::string line = "Name                        STRING(30)";
  Outcome inside = convert(replaced(crlf, line + "\r\n", line + "\n"));
  EXPECT_EQ(inside.status, 0);
  EXPECT_EQ(inside.fil, replaced(*normal.fil, line + "\r\n", line + "\n"));
  EXPECT_NE(inside.fil, normal.fil);
  EXPECT_EQ(inside.bat, normal.bat);
  EXPECT_EQ(inside.out, normal.out);
}

// A FIFO source: its first read brings LF lines and no CR.
TEST(LineEnds, FifoSourceWithLfLines) {
  signal(SIGPIPE, SIG_IGN);
  const std::string crlf = example();
  Outcome want = convert(crlf);
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("SHOP.clw").c_str(), 0600), 0);
  RunResult r;
  std::thread run([&] { r = run_reframe(dir.path(), shop()); });
  int fifo = open_fifo_writer(dir.file("SHOP.clw"));
  EXPECT_GE(fifo, 0);
  if (fifo >= 0) {
    EXPECT_TRUE(write_all(fifo, replaced(crlf, "\r\n", "\n")));
    close(fifo);
  }
  run.join();
  expect_same({r.status, r.out, dir.read("SHOP.fil"), dir.read("update_.bat")}, want);
}

}  // namespace
