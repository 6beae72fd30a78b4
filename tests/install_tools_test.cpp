// make install and make uninstall on a stage of their own: the tree's Makefile and tools run in a
// scratch folder whose build/release is a small build tree that installs two files, so that each
// case has its own install record. What they write and remove must stay in the stage, whatever
// the record holds, whatever became of the stage's folders, and whatever bytes DESTDIR holds.
// The other values make hands to the tools, PREFIX and ARCH, are never shell text either.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/run.h"

namespace reframe::testing {
namespace {

namespace fs = std::filesystem;

std::string quoted(const std::string& word) {
  std::string q = "'";
  for (char c : word)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Made {
  int status = -1;
  std::string out;  // standard output and error
};

// The installed files, below PREFIX.
const std::vector<std::string> installed = {"bin/reframe", "share/doc/reframe/README.md"};

class InstallTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tree's own tools, and a build tree that installs a program and a document.
    fs::create_symlink(REFRAME_SOURCE_DIR "/tools", dir.file("tools"));
    dir.write("build/release/reframe", "program\n");
    dir.write("build/release/README.md", "document\n");
    dir.write("build/release/cmake_install.cmake",
              "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/bin\" TYPE PROGRAM FILES "
              "\"${CMAKE_CURRENT_LIST_DIR}/reframe\")\n"
              "file(INSTALL DESTINATION \"${CMAKE_INSTALL_PREFIX}/share/doc/reframe\" TYPE FILE "
              "FILES \"${CMAKE_CURRENT_LIST_DIR}/README.md\")\n");
  }

  // make with the tree's Makefile in the scratch folder, the release build taken as made; `env`
  // is NAME=value entries put before it, each word of `args` passed as it is.
  Made make(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::string command = "cd " + quoted(dir.path()) + " && env";
    for (const std::string& e : env)
      command += " " + quoted(e);
    command += " setsid make -s --no-print-directory -f " + quoted(REFRAME_SOURCE_DIR "/Makefile") +
               " -o build";
    for (const std::string& a : args)
      command += " " + quoted(a);
    command += " </dev/null 2>&1";
    Made made;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return made;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
      made.out.append(buffer, n);
    int status = pclose(pipe);
    made.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return made;
  }

  std::string record() { return dir.read("build/release/install-record.txt").value_or(""); }

  // Every path below `root`, relative to it, links shown as such and not followed.
  static std::set<std::string> tree(const std::string& root) {
    std::set<std::string> paths;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(root, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
      std::string path = fs::relative(it->path(), root).string();
      paths.insert(it->is_symlink() ? path + " -> " + fs::read_symlink(it->path()).string() : path);
    }
    return paths;
  }

  // Files and folders outside the stage that the tools must leave as they are.
  void plant_victim() {
    dir.write("victim/keep.txt", "keep\n");
    dir.write("victim/reframe/README.md", "not installed\n");
    dir.write("victim/share/doc/reframe/README.md", "not installed\n");
    dir.write("victim/share/bin-neighbour.txt", "keep\n");
  }
  void expect_victim_untouched() {
    EXPECT_EQ(tree(dir.file("victim")),
              (std::set<std::string>{"keep.txt", "reframe", "reframe/README.md", "share",
                                     "share/bin-neighbour.txt", "share/doc", "share/doc/reframe",
                                     "share/doc/reframe/README.md"}));
    EXPECT_EQ(dir.read("victim/reframe/README.md"), "not installed\n");
  }

  TempDir dir;
};

// A stage folder whose name holds a quote, blanks and a command substitution, given on the
// command line (where make wants $$ for a $) and in the environment: the files go exactly there,
// no command in the name runs, and make uninstall takes away all it made, the folder it made on
// the way to the stage too.
TEST_F(InstallTools, DestdirIsAPathAndNeverShellText) {
  const std::string name = "new/st'a ge; $(touch INJECTED) `touch INJECTED`; 'b";
  std::string escaped;  // as make's command line takes it
  for (char c : name)
    escaped += c == '$' ? std::string("$$") : std::string(1, c);
  const std::string stage = dir.file(name);
  for (bool in_environment : {false, true}) {
    SCOPED_TRACE(in_environment ? "DESTDIR in the environment" : "DESTDIR on the command line");
    std::vector<std::string> env;
    std::vector<std::string> install{"install"};
    std::vector<std::string> uninstall{"uninstall"};
    if (in_environment) {
      env.push_back("DESTDIR=" + stage);
    } else {
      install.push_back("DESTDIR=" + dir.path() + "/" + escaped);
      uninstall.push_back("DESTDIR=" + dir.path() + "/" + escaped);
    }
    Made made = make(install, env);
    EXPECT_FALSE(fs::exists(dir.file("INJECTED"))) << "a command in DESTDIR ran";
    ASSERT_EQ(made.status, 0) << made.out;
    for (const std::string& f : installed)
      EXPECT_TRUE(fs::is_regular_file(stage + "/usr/local/" + f)) << f << "\n" << made.out;
    EXPECT_NE(record().find(stage + "/usr/local/bin/reframe\n"), std::string::npos) << record();
    made = make(uninstall, env);
    EXPECT_EQ(made.status, 0) << made.out;
    EXPECT_FALSE(fs::exists(dir.file("new"))) << made.out;
    EXPECT_FALSE(fs::exists(dir.file("build/release/install-record.txt")));
    EXPECT_FALSE(fs::exists(dir.file("INJECTED")));
  }
}

// PREFIX as well: a blank and a quote are bytes of the path.
TEST_F(InstallTools, PrefixIsAPathAndNeverShellText) {
  const std::string prefix = "/o'pt' x;touch INJECTED;y";
  Made made = make({"install", "DESTDIR=" + dir.file("stage"), "PREFIX=" + prefix});
  EXPECT_FALSE(fs::exists(dir.file("INJECTED"))) << "a command in PREFIX ran";
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_TRUE(fs::is_regular_file(dir.file("stage") + prefix + "/bin/reframe")) << made.out;
  EXPECT_FALSE(fs::exists(dir.file("INJECTED")));
  made = make({"uninstall", "DESTDIR=" + dir.file("stage")});
  EXPECT_EQ(made.status, 0) << made.out;
  EXPECT_FALSE(fs::exists(dir.file("stage")));
}

// ARCH names no processor the cross builds know: the tools say so, and nothing in it runs.
TEST_F(InstallTools, ArchIsANameAndNeverShellText) {
  for (const std::string target : {"test-cross", "package"}) {
    SCOPED_TRACE(target);
    fs::remove(dir.file("INJECTED"));
    Made made = make({target, "ARCH=x'; touch INJECTED; '\"; touch INJECTED; \""});
    EXPECT_EQ(made.status, 2) << made.out;
    EXPECT_NE(made.out.find("ARCH"), std::string::npos) << made.out;
    EXPECT_FALSE(fs::exists(dir.file("INJECTED"))) << "a command in ARCH ran";
  }
}

// A record line that leaves the stage, by ".." or outright, is refused with the whole record:
// nothing is removed, in the stage or out of it.
TEST_F(InstallTools, UninstallRefusesARecordThatLeavesTheStage) {
  const std::string stage = dir.file("stage");
  for (const std::string& line :
       {stage + "/../victim/keep.txt", stage + "/usr/local/../../../victim/keep.txt",
        stage + "/./usr/../../victim/keep.txt", dir.file("victim/keep.txt"),
        std::string("victim/keep.txt")}) {
    SCOPED_TRACE(line);
    plant_victim();
    Made made = make({"install", "DESTDIR=" + stage});
    ASSERT_EQ(made.status, 0) << made.out;
    std::string before = record() + line + "\n";
    dir.write("build/release/install-record.txt", before);
    made = make({"uninstall", "DESTDIR=" + stage});
    EXPECT_NE(made.status, 0) << made.out;
    EXPECT_NE(made.out.find("nothing removed"), std::string::npos) << made.out;
    expect_victim_untouched();
    for (const std::string& f : installed)
      EXPECT_TRUE(fs::is_regular_file(stage + "/usr/local/" + f)) << f;
    EXPECT_EQ(record(), before);
    // Without that line the same record is taken away whole.
    dir.write("build/release/install-record.txt",
              before.substr(0, before.size() - line.size() - 1));
    made = make({"uninstall", "DESTDIR=" + stage});
    EXPECT_EQ(made.status, 0) << made.out;
    EXPECT_FALSE(fs::exists(stage)) << made.out;
  }
}

// A stage folder replaced by a symbolic link after the install: nothing is removed through it,
// nor the link itself; the rest of the stage goes, and what stays is still recorded.
TEST_F(InstallTools, UninstallNeverRemovesThroughAFolderThatBecameALink) {
  const std::string stage = dir.file("stage");
  struct Swap {
    std::string folder;  // below the stage's PREFIX
    std::string target;  // below victim/
  };
  for (const Swap& swap : {Swap{"share/doc/reframe", "reframe"}, Swap{"share", "share"}}) {
    SCOPED_TRACE(swap.folder);
    plant_victim();
    Made made = make({"install", "DESTDIR=" + stage});
    ASSERT_EQ(made.status, 0) << made.out;
    const std::string folder = stage + "/usr/local/" + swap.folder;
    fs::remove_all(folder);
    fs::create_symlink(dir.file("victim/" + swap.target), folder);
    made = make({"uninstall", "DESTDIR=" + stage});
    EXPECT_NE(made.status, 0) << made.out;
    EXPECT_NE(made.out.find("symbolic link"), std::string::npos) << made.out;
    expect_victim_untouched();
    EXPECT_TRUE(fs::is_symlink(folder));
    EXPECT_FALSE(fs::exists(stage + "/usr/local/bin")) << made.out;
    EXPECT_NE(record().find(stage + "/usr/local/share/doc/reframe/README.md\n"), std::string::npos)
        << record();
    fs::remove(folder);
    fs::remove_all(stage);
    fs::remove(dir.file("build/release/install-record.txt"));
  }
}

// An install into a stage whose folder is a link writes nothing through it, and records nothing;
// neither does a PREFIX whose ".." leads out of the stage.
TEST_F(InstallTools, InstallNeverWritesThroughALinkOrOutOfTheStage) {
  const std::string stage = dir.file("stage");
  plant_victim();
  fs::create_directories(stage + "/usr/local");
  fs::create_symlink(dir.file("victim/share"), stage + "/usr/local/share");
  Made made = make({"install", "DESTDIR=" + stage});
  EXPECT_NE(made.status, 0) << made.out;
  EXPECT_NE(made.out.find("symbolic link"), std::string::npos) << made.out;
  expect_victim_untouched();
  EXPECT_FALSE(fs::exists(stage + "/usr/local/bin"));
  EXPECT_EQ(record(), "");
  fs::remove_all(stage);

  // The trial install goes to a scratch folder beside this one: ".." from there leads here too.
  const std::string here = fs::path(dir.path()).filename().string();
  made = make({"install", "DESTDIR=" + stage, "PREFIX=/../" + here + "/victim/out"});
  EXPECT_NE(made.status, 0) << made.out;
  expect_victim_untouched();
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_EQ(record(), "");
}

}  // namespace
}  // namespace reframe::testing
