#include "files/name.h"

#include <limits.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/platform_fake.h"
#include "support/files_testing.h"

namespace reframe::testing {
namespace {

using NameTest = InTempDir;

int name_error(const std::string& name) {
  return error_of([&] { normalise_file_name(Text(name)); });
}

TEST_F(NameTest, ChecksDecideWhatIsRefused) {
  struct Case {
    std::string name;
    int error;
  };
  const std::vector<Case> cases{
      {"shop.clw", 0},
      {"SHOP.fil", 0},
      {"update_.bat", 0},
      {"abcdefgh.clw", 0},    // eight bytes before the dot
      {"converter.clw", 64},  // nine: the implied dot and ".clw" make two
      {"a.b.clw", 64},
      {".clw", 64},      // the empty base name
      {"abcdefghi", 0},  // the implied dot alone
      {"shop.clwx", 0},  // extension bytes past the third are dropped, not refused
      {"sh p\x80\xff.clw", 0},
      {"sh+p.clw", 64},
      {"sh;p.clw", 64},
      {"sh\x01p.clw", 64},
      {"sh\x1fp.clw", 64},
      {"sh\"p.clw", 64},
      {"sh,p", 64},
      {"ab:c", 64},
      {"sh<p", 64},
      {"sh=p", 64},
      {"sh>p", 64},
      {"sh[p", 64},
      {"sh]p", 64},
      {"sh|p", 64},
      {"bad+dir/shop.clw", 64},
      {"src.old\\shop.clw", 0},
      {"src.old/shop.clw", 0},
      {"LongDirectoryName\\shop.clw", 0},
      {"src.original\\shop.clw", 0},
      {"LongDirectoryName.ext\\shop.clw", 64},
      {"./shop.clw", 0},
      {"a\\.\\b\\..\\shop.clw", 0},
      {"...", 64},
      {"a/.../b", 64},
      {".hidden/shop.clw", 64},
      {"/..", 64},
      {"\\x\\..\\..\\shop.clw", 64},
      {"c:shop.clw", 68},
      {"Z:\\shop.clw", 68},
      {"::", 68},
      {"shop*.clw", 0},  // refused by open_channel, which knows it is the last component
  };
  for (const Case& c : cases)
    EXPECT_EQ(name_error(c.name), c.error) << c.name;
}

TEST_F(NameTest, ResolvesAgainstTheCurrentDirectory) {
  EXPECT_EQ(normalise_file_name(Text("shop.clw")).path, cwd + "/shop.clw");
  EXPECT_EQ(normalise_file_name(Text("src.old\\shop.clw")).path, cwd + "/src.old/shop.clw");
  EXPECT_EQ(normalise_file_name(Text("a/./b\\../shop.clw")).path, cwd + "/a/shop.clw");
  EXPECT_EQ(normalise_file_name(Text("a//shop.clw")).path, cwd + "/a/shop.clw");
  EXPECT_EQ(normalise_file_name(Text("/x/y")).path, "/x/y");
  EXPECT_EQ(normalise_file_name(Text("\\")).path, "/");

  // ".." may climb through the current directory, but not above the root.
  std::string up;
  for (char c : cwd)
    up += c == '/' ? "../" : "";
  EXPECT_EQ(normalise_file_name(Text(up + "shop.clw")).path, "/shop.clw");
  EXPECT_EQ(name_error("../" + up + "shop.clw"), 64);
}

TEST_F(NameTest, WildcardsCountInTheLastComponentOnly) {
  EXPECT_TRUE(normalise_file_name(Text("shop?.clw")).wildcard);
  EXPECT_TRUE(normalise_file_name(Text("dir/*.clw")).wildcard);
  EXPECT_FALSE(normalise_file_name(Text("sh*p/shop.clw")).wildcard);
}

TEST_F(NameTest, CurrentDirectoryIsTakenUnchecked) {
  dir.write("projects.2024.old/.config/LongDirectoryName/x", "");
  ASSERT_EQ(chdir("projects.2024.old/.config/LongDirectoryName"), 0);
  EXPECT_EQ(name_error("shop.clw"), 0);
  EXPECT_EQ(normalise_file_name(Text("shop.clw")).path,
            cwd + "/projects.2024.old/.config/LongDirectoryName/shop.clw");
}

// The limit is the one Linux has on a name, whatever the system.
static_assert(longest_normal_name == PATH_MAX - 1);

TEST_F(NameTest, LengthLimitIsTheProgramsOwn) {
  // A name whose absolute form is exactly longest_normal_name bytes, and one a byte longer.
  std::string name;
  while (cwd.size() + 1 + name.size() + 2 < longest_normal_name)
    name += "d/";
  name.resize(longest_normal_name - cwd.size() - 1, 'f');
  EXPECT_EQ(normalise_file_name(Text(name)).path.size(), longest_normal_name);
  EXPECT_EQ(name_error(name + "f"), 64);
}

TEST_F(NameTest, ComponentsMatchEntriesIgnoringCase) {
  dir.write("Src.Old/Shop.CLW", "");
  dir.write("both/SHOP.fil", "");
  dir.write("both/shop.fil", "");
  dir.write("both/Shop.fil", "");
  // The case as found on disk; an exact match first, else the first match in byte order.
  EXPECT_EQ(normalise_file_name(Text("SRC.OLD\\SHOP.CLW")).path, cwd + "/Src.Old/Shop.CLW");
  EXPECT_EQ(normalise_file_name(Text("both/shop.fil")).path, cwd + "/both/shop.fil");
  EXPECT_EQ(normalise_file_name(Text("both/sHOP.FIL")).path, cwd + "/both/SHOP.fil");
  // A name with no entry stays as formed.
  EXPECT_EQ(normalise_file_name(Text("src.old/update_.bat")).path, cwd + "/Src.Old/update_.bat");
  EXPECT_EQ(normalise_file_name(Text("New/SHOP.fil")).path, cwd + "/New/SHOP.fil");
}

TEST_F(NameTest, TellsWhenADirectoryOnTheWayIsMissing) {
  dir.write("afile", "");
  dir.write("sub/x", "");
  EXPECT_FALSE(normalise_file_name(Text("shop.clw")).directory_missing);
  EXPECT_FALSE(normalise_file_name(Text("sub/shop.clw")).directory_missing);
  EXPECT_TRUE(normalise_file_name(Text("nodir/shop.clw")).directory_missing);
  EXPECT_TRUE(normalise_file_name(Text("nodir/deeper/shop.clw")).directory_missing);
  EXPECT_TRUE(normalise_file_name(Text("afile/shop.clw")).directory_missing);
}

TEST_F(NameTest, CurrentDirectoryRefusedIsDeviceUnavailable) {
  platform::FakePlatform fake;
  fake.plan({{platform::CallKind::find_drive}, 1, true, platform::Reason::file_not_found});
  EXPECT_EQ(name_error("shop.clw"), 68);
  // An absolute name does not need it.
  EXPECT_EQ(name_error("/shop.clw"), 0);
  EXPECT_EQ(normalise_file_name(Text("/x/shop.clw")).path, "/x/shop.clw");
}

// The drive is found for every name: one that does not answer refuses absolute names too.
TEST_F(NameTest, DriveRefusedIsItsOwnError) {
  struct Case {
    platform::Reason reason;
    int error;
  } cases[] = {
      {platform::Reason::unit_unknown, 68},
      {platform::Reason::drive_not_ready, 71},
      {platform::Reason::media_unknown, 72},
      {platform::Reason::device_io, 57},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    platform::FakePlatform fake;
    fake.plan({{platform::CallKind::find_drive}, 1, true, c.reason});
    EXPECT_EQ(name_error("shop.clw"), c.error);
    EXPECT_EQ(name_error("/shop.clw"), c.error);
    EXPECT_EQ(name_error("sh+p.clw"), c.error) << "before the checks of the name";
  }
}

// A name with a letter and a colon asks for that drive, its letter upper-cased; the path is the
// drive's root, then each component after a "/".
TEST_F(NameTest, DriveLetterAsksForThatDrive) {
  static char asked = 0;
  platform::FakePlatform fake;
  fake.forward.find_drive = [](char letter, platform::Drive* drive) {
    asked = letter;
    drive->root = letter == 0 ? "C:" : std::string(1, letter) + ":";
    drive->directory = {"WORK", "Sub"};
    return 0;
  };
  fake.forward.list_directory = [](const char*, std::vector<std::string>* names) {
    names->clear();
    return 0;
  };
  EXPECT_EQ(normalise_file_name(Text("d:shop.clw")).path, "D:/WORK/Sub/shop.clw");
  EXPECT_EQ(asked, 'D');
  EXPECT_EQ(normalise_file_name(Text("E:\\x\\shop.clw")).path, "E:/x/shop.clw");
  EXPECT_EQ(asked, 'E');
  EXPECT_EQ(normalise_file_name(Text("shop.clw")).path, "C:/WORK/Sub/shop.clw");
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(normalise_file_name(Text("\\")).path, "C:/");
  // The first listing is of the root.
  fake.clear_record();
  normalise_file_name(Text("/top/shop.clw"));
  ASSERT_GE(fake.count(platform::CallKind::list_directory), 1u);
  EXPECT_EQ(fake.recorded()[1].path, "C:/");
}

}  // namespace
}  // namespace reframe::testing
