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
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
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
    RunResult r = run_reframe(dir.path(), base(c.base));
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(reports_permission_denied(r.out)) << r.out;
    EXPECT_EQ(dir.read(c.clw), source);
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

}  // namespace
