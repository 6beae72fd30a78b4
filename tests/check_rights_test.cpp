// reframe --check foretells the run's opens by the rights of the user who runs it: on every
// arrangement of rights, owners and missing files and directories, run as a user who is not root,
// the run fails exactly when the check counts an error, and then with the error the check names;
// the check changes nothing, and neither does a run refused at an open.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using reframe::testing::run_reframe;
using reframe::testing::RunOptions;
using reframe::testing::RunResult;
using reframe::testing::TempDir;
using reframe::testing::UserIds;

// Who owns an entry: the user; root, in the user's group; root, in root's group.
enum class Owner { user, group, root };

struct Entry {
  bool present = false;
  mode_t mode = 0;
  Owner owner = Owner::user;
};
const Entry missing{};
Entry own(mode_t mode) {
  return {true, mode, Owner::user};
}
Entry group_of_user(mode_t mode) {
  return {true, mode, Owner::group};
}
Entry roots(mode_t mode) {
  return {true, mode, Owner::root};
}

std::string shown(const Entry& e) {
  if (!e.present) return "missing";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode));
  const char* owner = e.owner == Owner::user ? "own" : e.owner == Owner::group ? "group" : "root";
  return std::string(mode) + " " + owner;
}

// The run's directory holds update_.bat; its folder work/ holds the source and NAME.fil, for the
// base name work/shop.
struct Arrangement {
  std::string name;
  Entry here = own(0755);
  Entry work = own(0755);
  Entry clw = own(0644);
  Entry fil = missing;
  Entry bat = missing;
  bool bat_links_fil = false;  // update_.bat a hard link to SHOP.fil, in place of `bat`
};

std::string shown(const Arrangement& a) {
  return a.name + ": . " + shown(a.here) + ", work " + shown(a.work) + ", SHOP.clw " +
         shown(a.clw) + ", SHOP.fil " + shown(a.fil) + ", update_.bat " +
         (a.bat_links_fil ? "a link to SHOP.fil" : shown(a.bat));
}

void set(const std::string& path, const Entry& e, const UserIds& user) {
  uid_t uid = e.owner == Owner::user ? user.uid : 0;
  gid_t gid = e.owner == Owner::root ? 0 : user.gid;
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), e.mode), 0) << path;
}

// Every file under `path` with its bytes, read as root.
std::map<std::string, std::string> files_under(const TempDir& dir, const std::string& path) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir.file(path))) {
    if (!e.is_regular_file()) continue;
    std::string name = fs::relative(e.path(), dir.path()).string();
    files[name] = dir.read(name).value_or("");
  }
  return files;
}

// What a run or a check says of the run: whether it fails, and with which error.
struct Verdict {
  bool fails = false;
  std::string error;
  bool operator==(const Verdict&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Verdict& v) {
  return out << (v.fails ? "fails with " + v.error : "succeeds");
}

// Status 2 names the error that the source meets on standard error; otherwise the report counts
// the errors and names the one the run ends with.
Verdict check_verdict(const RunResult& c) {
  static const std::regex totals(R"((\d+) errors?\n$)");
  static const std::regex error_line(R"(: error: ([^:\n]+))");
  if (c.status == 2) {
    std::string line = c.err.substr(0, c.err.find('\n'));
    return {true, line.substr(line.rfind(": ") + 2)};
  }
  std::smatch m;
  if (!std::regex_search(c.out, m, totals)) return {true, "no totals in " + c.out};
  if (m[1] == "0") return {};
  if (!std::regex_search(c.out, m, error_line)) return {true, "no error line in " + c.out};
  return {true, m[1]};
}

Verdict run_verdict(const RunResult& r) {
  static const std::regex report("\r\n([^\r\n]+) in module REFRAME  at address ");
  if (r.status != 255) return {};
  std::smatch m;
  if (!std::regex_search(r.out, m, report)) return {true, "no report in " + r.out};
  return {true, m[1]};
}

void expect_agreement(const Arrangement& a, const UserIds& user) {
  SCOPED_TRACE(shown(a));
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_TRUE(a.here.present);
  fs::create_directory(dir.file("run"));
  if (a.work.present) {
    fs::create_directory(dir.file("run/work"));
    if (a.clw.present) dir.write("run/work/SHOP.clw", reframe::testing::example_source());
    if (a.fil.present) dir.write("run/work/SHOP.fil", "old fil\r\n");
    if (a.clw.present) set(dir.file("run/work/SHOP.clw"), a.clw, user);
    if (a.fil.present) set(dir.file("run/work/SHOP.fil"), a.fil, user);
    set(dir.file("run/work"), a.work, user);
  }
  if (a.bat_links_fil) {
    fs::create_hard_link(dir.file("run/work/SHOP.fil"), dir.file("run/update_.bat"));
  } else if (a.bat.present) {
    dir.write("run/update_.bat", "old bat\r\n");
    set(dir.file("run/update_.bat"), a.bat, user);
  }
  set(dir.file("run"), a.here, user);
  auto before = files_under(dir, "run");

  RunOptions options;
  options.user = user;
  options.stderr_apart = true;
  options.args = {"--check", "work/shop"};
  RunResult check = run_reframe(dir.file("run"), options);
  EXPECT_EQ(files_under(dir, "run"), before) << "the check changed a file";
  EXPECT_TRUE(check.status >= 0 && check.status <= 2) << check.status;

  options.args = {"work/shop"};
  options.stderr_apart = false;
  RunResult run = run_reframe(dir.file("run"), options);
  ASSERT_TRUE(run.status == 0 || run.status == 255) << run.status << "\n" << run.out;
  EXPECT_EQ(check_verdict(check), run_verdict(run)) << check.out << check.err << "\n" << run.out;
  // Every run that fails here fails at an open, and then touches no file that was there.
  if (run.status == 255) {
    auto after = files_under(dir, "run");
    for (const auto& [name, bytes] : before)
      EXPECT_EQ(after[name], bytes) << name;
  }
}

class CheckRights : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<UserIds> found = reframe::testing::unprivileged_user();
    if (!found) GTEST_SKIP() << "no user but root to run as: the rights would not be tested";
    user = *found;
  }
  UserIds user;
};

// The arrangements a user meets: the issue's and their neighbours.
TEST_F(CheckRights, CheckAndRunAgreeOnEachArrangement) {
  const std::vector<Arrangement> arrangements{
      {"everything the user's", own(0755), own(0755), own(0644), own(0644), own(0644)},
      {"nothing there but the source"},
      {"a directory the user cannot write, update_.bat missing", own(0555)},
      {"a directory the user cannot write, update_.bat there", own(0555), own(0755), own(0644),
       missing, own(0644)},
      {"update_.bat read-only", own(0755), own(0755), own(0644), own(0644), own(0444)},
      {"update_.bat read-only, SHOP.fil missing", own(0755), own(0755), own(0644), missing,
       own(0444)},
      {"SHOP.fil read-only", own(0755), own(0755), own(0644), own(0444), own(0644)},
      {"SHOP.fil root's", own(0755), own(0755), own(0644), roots(0644), missing},
      {"SHOP.fil root's, writable by the user's group", own(0755), own(0755), own(0644),
       group_of_user(0664), missing},
      {"SHOP.fil root's, writable by all", own(0755), own(0755), own(0644), roots(0666), missing},
      {"SHOP.fil for writing alone", own(0755), own(0755), own(0644), own(0200), own(0200)},
      {"update_.bat a hard link to a SHOP.fil for writing alone", own(0755), own(0755), own(0644),
       own(0200), missing, true},
      {"SHOP.fil no rights at all", own(0755), own(0755), own(0644), own(0000), missing},
      {"the source's folder root's, SHOP.fil missing", own(0755), roots(0755)},
      {"the source's folder root's, SHOP.fil the user's", own(0755), roots(0755), own(0644),
       own(0644)},
      {"the source's folder read-only", own(0755), own(0555)},
      {"the source's folder cannot be listed", own(0755), own(0311)},
      {"the source's folder cannot be entered", own(0755), own(0600)},
      {"the source's folder missing", own(0755), missing, missing},
      {"the source missing", own(0755), own(0755), missing},
      {"the source unreadable", own(0755), own(0755), own(0200)},
      {"the source root's alone", own(0755), own(0755), roots(0600)},
      {"the current directory root's", roots(0755), own(0755)},
      {"the current directory root's, update_.bat the user's", roots(0755), own(0755), own(0644),
       missing, own(0644)},
      {"the current directory writable by the user's group", group_of_user(0775)},
      {"the current directory cannot be listed", own(0311)},
  };
  for (const Arrangement& a : arrangements)
    expect_agreement(a, user);
}

// Arrangements drawn at random from every kind of entry.
TEST_F(CheckRights, CheckAndRunAgreeOnArrangementsDrawnAtRandom) {
  const std::vector<Entry> directories{own(0755),   own(0555),   own(0311),
                                       own(0500),   own(0300),   group_of_user(0775),
                                       roots(0755), roots(0777), roots(0711)};
  const std::vector<Entry> files{missing,     own(0644),           own(0444),           own(0200),
                                 own(0000),   group_of_user(0664), group_of_user(0644), roots(0666),
                                 roots(0644), roots(0600)};
  std::mt19937 random(27);
  auto pick = [&](const std::vector<Entry>& from) { return from[random() % from.size()]; };
  for (int i = 0; i < 80; ++i) {
    Arrangement a{"drawn " + std::to_string(i)};
    a.here = pick(directories);
    a.work = random() % 10 == 0 ? missing : pick(directories);
    a.clw = random() % 4 == 0 ? pick(files) : own(0644);
    a.fil = pick(files);
    a.bat = pick(files);
    expect_agreement(a, user);
  }
}

}  // namespace
