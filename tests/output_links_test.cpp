// Outputs that are the source, or each other, through links in the working directory, and runs
// that meet another holder's lock: the real binary refuses them with "Permission denied" before
// anything is cut, and the source stays as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

RunOptions base(const std::string& name) {
  RunOptions options;
  options.args = {name};
  return options;
}

bool reports_permission_denied(const std::string& out) {
  return out.find("\r\nPermission denied in module REFRAME  at address ") != std::string::npos;
}

void hard_link(const TempDir& dir, const std::string& to, const std::string& name) {
  ASSERT_EQ(link(dir.file(to).c_str(), dir.file(name).c_str()), 0) << name;
}
void soft_link(const TempDir& dir, const std::string& to, const std::string& name) {
  ASSERT_EQ(symlink(to.c_str(), dir.file(name).c_str()), 0) << name;
}

// What the example gives in a directory of its own.
struct Normal {
  std::string out, fil, bat;
};
Normal normal_run() {
  TempDir dir;
  dir.write("SHOP.clw", example());
  RunResult r = run_reframe(dir.path(), base("SHOP"));
  EXPECT_EQ(r.status, 0);
  return {r.out, dir.read("SHOP.fil").value_or(""), dir.read("update_.bat").value_or("")};
}

// The bytes of every file the directory reaches, links followed, by their names.
std::map<std::string, std::string> files_in(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (!e.is_regular_file()) continue;
    std::string name = std::filesystem::relative(e.path(), dir.path()).string();
    files[name] = dir.read(name).value_or("");
  }
  return files;
}

TEST(OutputLinks, AnOutputThatIsTheSourceOrTheOtherOutputIsRefused) {
  const std::string source = example();
  struct Case {
    const char* name;
    std::string clw;  // where the source is written
    std::function<void(const TempDir&)> arrange;
    std::string base = "SHOP";
  };
  const std::vector<Case> cases{
      {"NAME.fil a symlink to the source", "SHOP.clw",
       [](const TempDir& d) { soft_link(d, "SHOP.clw", "SHOP.fil"); }},
      {"NAME.fil a hard link to the source", "SHOP.clw",
       [](const TempDir& d) { hard_link(d, "SHOP.clw", "SHOP.fil"); }},
      {"update_.bat a symlink to the source", "SHOP.clw",
       [](const TempDir& d) { soft_link(d, "SHOP.clw", "update_.bat"); }},
      {"update_.bat a hard link to the source", "SHOP.clw",
       [](const TempDir& d) { hard_link(d, "SHOP.clw", "update_.bat"); }},
      {"update_.bat a symlink to NAME.fil", "SHOP.clw",
       [](const TempDir& d) {
         d.write("SHOP.fil", "old");
         soft_link(d, "SHOP.fil", "update_.bat");
       }},
      {"update_.bat a symlink to a NAME.fil not yet made", "SHOP.clw",
       [](const TempDir& d) { soft_link(d, "SHOP.fil", "update_.bat"); }},
      {"update_.bat a hard link to NAME.fil", "SHOP.clw",
       [](const TempDir& d) {
         d.write("SHOP.fil", "old");
         hard_link(d, "SHOP.fil", "update_.bat");
       }},
      {"NAME.fil a symlink to update_.bat", "SHOP.clw",
       [](const TempDir& d) { soft_link(d, "update_.bat", "SHOP.fil"); }},
      {"a case variant of NAME.fil a symlink to the source", "SHOP.clw",
       [](const TempDir& d) { soft_link(d, "SHOP.clw", "shop.FIL"); }},
      {"a case variant of NAME.fil a hard link to the source", "SHOP.clw",
       [](const TempDir& d) { hard_link(d, "SHOP.clw", "shop.FIL"); }},
      {"a case variant of update_.bat a hard link to the source", "SHOP.clw",
       [](const TempDir& d) { hard_link(d, "SHOP.clw", "UPDATE_.BAT"); }},
      {"the source a symlink elsewhere, NAME.fil a hard link to its file", "real/shop.txt",
       [](const TempDir& d) {
         soft_link(d, "real/shop.txt", "SHOP.clw");
         hard_link(d, "real/shop.txt", "SHOP.fil");
       }},
      {"a source in a folder, update_.bat a symlink to it", "work/SHOP.clw",
       [](const TempDir& d) { soft_link(d, "work/SHOP.clw", "update_.bat"); }, "work/shop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write(c.clw, source);
    c.arrange(dir);
    std::map<std::string, std::string> before = files_in(dir);
    RunResult r = run_reframe(dir.path(), base(c.base));
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(reports_permission_denied(r.out)) << r.out;
    EXPECT_EQ(dir.read(c.clw), source);
    // No byte of any file changes; a file that the run created is there, empty.
    for (const auto& [name, bytes] : files_in(dir)) {
      SCOPED_TRACE(name);
      EXPECT_EQ(bytes, before.count(name) != 0 ? before[name] : "");
    }
  }
}

// A device may stand for both outputs: nothing to destroy, and the run goes on as usual.
TEST(OutputLinks, BothOutputsOnDevNull) {
  Normal normal = normal_run();
  TempDir dir;
  dir.write("SHOP.clw", example());
  ASSERT_EQ(symlink("/dev/null", dir.file("SHOP.fil").c_str()), 0);
  ASSERT_EQ(symlink("/dev/null", dir.file("update_.bat").c_str()), 0);
  RunResult r = run_reframe(dir.path(), base("SHOP"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, normal.out);
  EXPECT_EQ(dir.read("SHOP.clw"), example());
}

// Another program holds one of the files with flock(2): a conflicting hold refuses the run
// before anything of that file is cut.
TEST(OutputLinks, FileLockedByAnotherHolder) {
  Normal normal = normal_run();
  struct Case {
    const char* file;
    int lock;
    bool refused;
  };
  for (Case c : {Case{"SHOP.fil", LOCK_EX, true}, Case{"SHOP.fil", LOCK_SH, true},
                 Case{"update_.bat", LOCK_EX, true}, Case{"SHOP.clw", LOCK_EX, true},
                 Case{"SHOP.clw", LOCK_SH, false}}) {
    SCOPED_TRACE(std::string(c.file) + (c.lock == LOCK_EX ? " locked" : " under a shared lock"));
    TempDir dir;
    dir.write("SHOP.clw", example());
    dir.write("SHOP.fil", "old SHOP.fil\r\n");
    dir.write("update_.bat", "old update_.bat\r\n");
    int holder = open(dir.file(c.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(holder, c.lock), 0);
    RunResult r = run_reframe(dir.path(), base("SHOP"));
    close(holder);
    EXPECT_EQ(dir.read("SHOP.clw"), example());
    if (!c.refused) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(dir.read("SHOP.fil"), normal.fil);
      continue;
    }
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(reports_permission_denied(r.out)) << r.out;
    // The held file is not cut, and neither is NAME.fil, opened before update_.bat: the holder
    // may be the run that has just written it.
    EXPECT_EQ(dir.read("update_.bat"), "old update_.bat\r\n");
    EXPECT_EQ(dir.read("SHOP.fil"), "old SHOP.fil\r\n");
  }
}

// The inode of a file, as /proc/locks names it ("major:minor:inode").
std::string inode_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  return ":" + std::to_string(st.st_ino) + " ";
}

// True once some process holds an flock on the file.
bool flock_held(const std::string& path) {
  std::string inode = inode_of(path);
  if (inode.empty()) return false;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Two runs in one directory: the first waits for the rest of its source at a FIFO, holding its
// outputs; the second is refused and leaves them to it, and the first ends with them whole.
TEST(OutputLinks, SecondRunWhileTheFirstHoldsTheOutputs) {
  signal(SIGPIPE, SIG_IGN);
  Normal normal = normal_run();
  const std::string source = example();
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("SHOP.clw").c_str(), 0600), 0);
  dir.write("other/SHOP.clw", source);
  RunResult first;
  std::thread run([&] { first = run_reframe(dir.path(), base("SHOP")); });
  int fifo = open_fifo_writer(dir.file("SHOP.clw"));
  ASSERT_GE(fifo, 0);
  const std::size_t part = source.find("Supplier");
  EXPECT_TRUE(write_all(fifo, source.substr(0, part)));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(flock_held(dir.file("SHOP.fil")) && flock_held(dir.file("update_.bat"))) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // Its NAME.fil goes into other/, its update_.bat is the one the first run holds.
  RunResult second = run_reframe(dir.path(), base("other/shop"));
  EXPECT_EQ(second.status, 255);
  EXPECT_TRUE(reports_permission_denied(second.out)) << second.out;
  EXPECT_EQ(dir.read("other/SHOP.clw"), source);

  EXPECT_TRUE(write_all(fifo, source.substr(part)));
  close(fifo);
  run.join();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.out, normal.out);
  EXPECT_EQ(dir.read("SHOP.fil"), normal.fil);
  EXPECT_EQ(dir.read("update_.bat"), normal.bat);
}

// Standard output or standard error on a file that the run opens: the console would write the
// dots and the echo into it, in place of the script, or feed them back into the source being
// read. The open is refused; the report goes where standard output goes, and no other byte of
// any file changes.
TEST(OutputLinks, StandardOutputOrErrorOnAFileTheRunOpensIsRefused) {
  Normal normal = normal_run();
  struct Case {
    const char* name;
    std::string out_on;  // as `>`, or `>>` with `appends`
    bool appends;
    std::string err_on;  // as `2>`
  };
  const std::vector<Case> cases{
      {"> update_.bat", "update_.bat", false, ""},
      {"> SHOP.fil", "SHOP.fil", false, ""},
      {">> SHOP.clw", "SHOP.clw", true, ""},
      {"> shop.fil, a name that opens SHOP.fil", "shop.fil", false, ""},
      {"2> SHOP.fil", "", false, "SHOP.fil"},
      {"2> update_.bat", "", false, "update_.bat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::map<std::string, std::string> before{
        {"SHOP.clw", example()}, {"SHOP.fil", normal.fil}, {"update_.bat", normal.bat}};
    for (const auto& [name, bytes] : before)
      dir.write(name, bytes);
    if (c.out_on == "shop.fil")
      std::rename(dir.file("SHOP.fil").c_str(), dir.file("shop.fil").c_str());
    RunOptions options = base("SHOP");
    options.stdout_on = c.out_on;
    options.stdout_appends = c.appends;
    options.stderr_on = c.err_on;
    RunResult r = run_reframe(dir.path(), options);
    EXPECT_EQ(r.status, 255);
    const std::string& held = c.out_on.empty() ? c.err_on : c.out_on;
    std::string report = c.out_on.empty() ? r.out : dir.read(held).value_or("");
    if (c.appends) {
      ASSERT_EQ(report.compare(0, example().size(), example()), 0) << "the source kept";
      report.erase(0, example().size());
    }
    EXPECT_TRUE(
        std::regex_match(report, std::regex("\r\nPermission denied in module REFRAME  at address "
                                            "[0-9A-F]{4}:[0-9A-F]{4}\r\n")))
        << report;
    for (const auto& [name, bytes] : before) {
      SCOPED_TRACE(name);
      std::string file = name == "SHOP.fil" && c.out_on == "shop.fil" ? "shop.fil" : name;
      if (file == held) {
        // What the shell left there: the report, or nothing at all.
        if (!c.err_on.empty()) {
          EXPECT_EQ(dir.read(file), "");
        }
        continue;
      }
      EXPECT_EQ(dir.read(file), bytes);
    }
  }
}

// The processes this one has started and not yet waited for.
int children() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (int pid; list >> pid;)
      ++n;
  }
  return n;
}

// Twenty runs started at once in one directory, round after round, with a clean run's files in
// place: whichever runs win, the files are a clean run's at the end of every round, each run
// that won wrote what a clean run writes, and every other run was refused before it changed a
// byte. A run that loses the race for update_.bat once NAME.fil is its own must leave NAME.fil
// as it found it, or it empties the file the winner has just written.
TEST(OutputLinks, ManyRunsAtOnceLeaveACleanRunsFiles) {
  Normal normal = normal_run();
  constexpr int runs = 20;
  constexpr int rounds = 30;
  TempDir dir;
  dir.write("SHOP.clw", example());
  dir.write("SHOP.fil", normal.fil);
  dir.write("update_.bat", normal.bat);
  const std::regex refused(
      "\r\nPermission denied in module REFRAME  at address [0-9A-F]{4}:[0-9A-F]{4}\r\n");
  int refusals = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Every run is forked first and waits at the gate; one byte each lets them all go at once.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    RunOptions options = base("SHOP");
    options.start_gate = gate[0];
    std::vector<RunResult> results(runs);
    std::vector<std::thread> threads;
    for (int i = 0; i < runs; ++i) {
      threads.emplace_back(
          [&, i] { results[static_cast<std::size_t>(i)] = run_reframe(dir.path(), options); });
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (children() < runs && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string go(runs, 'g');
    EXPECT_EQ(write(gate[1], go.data(), go.size()), runs);
    for (std::thread& t : threads)
      t.join();
    close(gate[0]);
    close(gate[1]);
    int won = 0;
    for (const RunResult& r : results) {
      if (r.status == 0) {
        ++won;
        EXPECT_EQ(r.out, normal.out);
      } else {
        ++refusals;
        EXPECT_EQ(r.status, 255);
        EXPECT_TRUE(std::regex_match(r.out, refused)) << r.out;
      }
    }
    EXPECT_GE(won, 1);
    ASSERT_EQ(dir.read("SHOP.fil"), normal.fil);
    ASSERT_EQ(dir.read("update_.bat"), normal.bat);
    ASSERT_EQ(dir.read("SHOP.clw"), example());
  }
  // The runs did meet: some were refused.
  EXPECT_GT(refusals, 0);
}

}  // namespace
