#include "platform/platform_windows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"

// After <windows.h>, which it needs.
#include <shellapi.h>

namespace reframe::platform {
namespace {

using windows::system_name;
using windows::to_utf8;
using windows::to_wide;

std::wstring wide(std::string_view utf8) {
  std::wstring w;
  EXPECT_TRUE(to_wide(utf8, &w));
  return w;
}

// A fresh directory of the test's own under the system's temporary folder, with every file in
// it removed at the end. Names are UTF-8, with "/" between components, as the program has them.
class Folder {
 public:
  Folder() {
    wchar_t base[MAX_PATH];
    ::GetTempPathW(MAX_PATH, base);
    static int count = 0;
    path_ = to_utf8(base) + "reframe-windows-test-" + std::to_string(::GetCurrentProcessId()) +
            "-" + std::to_string(::GetTickCount64()) + "-" + std::to_string(++count);
    EXPECT_TRUE(::CreateDirectoryW(wide(path_).c_str(), nullptr));
  }
  ~Folder() { remove_tree(system_name(wide(path_))); }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  const std::string& path() const { return path_; }

  void write(std::string_view name, std::string_view bytes) const {
    HANDLE h = ::CreateFileW(system_name(wide(file(name))).c_str(), GENERIC_WRITE, 0, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD n = 0;
    EXPECT_TRUE(::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    ::CloseHandle(h);
  }
  std::string read(std::string_view name) const {
    HANDLE h = ::CreateFileW(system_name(wide(file(name))).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "(missing)";
    std::string bytes;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0)
      bytes.append(buffer, n);
    ::CloseHandle(h);
    return bytes;
  }

 private:
  static void remove_tree(const std::wstring& name) {
    WIN32_FIND_DATAW entry;
    HANDLE find = ::FindFirstFileW((name + L"\\*").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
      do {
        std::wstring e = entry.cFileName;
        if (e == L"." || e == L"..") continue;
        std::wstring inside = name + L"\\" + e;
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          remove_tree(inside);
        } else {
          ::SetFileAttributesW(inside.c_str(), FILE_ATTRIBUTE_NORMAL);
          ::DeleteFileW(inside.c_str());
        }
      } while (::FindNextFileW(find, &entry));
      ::FindClose(find);
    }
    ::RemoveDirectoryW(name.c_str());
  }

  std::string path_;
};

// Another program's hold on a file: a handle with its own access and share mode.
class Held {
 public:
  Held(const std::string& name, DWORD access, DWORD share)
      : handle_(::CreateFileW(wide(name).c_str(), access, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  ~Held() { ::CloseHandle(handle_); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;

 private:
  HANDLE handle_;
};

const Calls& os() {
  return real_calls();
}

// ---- The map of the system's codes.

TEST(Reasons, EachCodeOnItsRow) {
  struct Row {
    DWORD error;
    Reason reason;
  };
  const Row rows[] = {
      {ERROR_FILE_NOT_FOUND, Reason::file_not_found},
      {ERROR_PATH_NOT_FOUND, Reason::path_not_found},
      {ERROR_DIRECTORY, Reason::path_not_found},
      {ERROR_TOO_MANY_OPEN_FILES, Reason::too_many_files},
      {ERROR_ACCESS_DENIED, Reason::access_denied},
      {ERROR_SHARING_VIOLATION, Reason::sharing_violation},
      {ERROR_LOCK_VIOLATION, Reason::sharing_violation},
      {ERROR_CANNOT_MAKE, Reason::no_directory_entry},
      {ERROR_DISK_FULL, Reason::disk_full},
      {ERROR_HANDLE_DISK_FULL, Reason::disk_full},
      {ERROR_INVALID_NAME, Reason::bad_name},
      {ERROR_FILENAME_EXCED_RANGE, Reason::bad_name},
      {ERROR_OPERATION_ABORTED, Reason::interrupted},
      {ERROR_NOT_SUPPORTED, Reason::not_supported},
      {ERROR_WRITE_PROTECT, Reason::write_protected},
      {ERROR_BAD_UNIT, Reason::unit_unknown},
      {ERROR_INVALID_DRIVE, Reason::unit_unknown},
      {ERROR_NOT_READY, Reason::drive_not_ready},
      {ERROR_NOT_DOS_DISK, Reason::media_unknown},
      {ERROR_UNRECOGNIZED_MEDIA, Reason::media_unknown},
      {ERROR_WRITE_FAULT, Reason::write_fault},
      {ERROR_OUT_OF_PAPER, Reason::out_of_paper},
      {ERROR_CRC, Reason::device_io},
      {ERROR_SEEK, Reason::device_io},
      {ERROR_SECTOR_NOT_FOUND, Reason::device_io},
      {ERROR_READ_FAULT, Reason::device_io},
      {ERROR_GEN_FAILURE, Reason::device_io},
      {ERROR_BROKEN_PIPE, Reason::other},
      {ERROR_NO_DATA, Reason::other},
      {ERROR_INVALID_HANDLE, Reason::other},
  };
  for (const Row& row : rows)
    EXPECT_EQ(windows::reason_for(row.error), row.reason) << row.error;
  // A character device that is not ready is a device's trouble, not a drive's.
  EXPECT_EQ(windows::reason_for(ERROR_NOT_READY, true), Reason::device_not_ready);
}

// The system's own refusals reach the program on those rows.
TEST(Reasons, OfRefusedOpens) {
  Folder dir;
  ASSERT_TRUE(::CreateDirectoryW(wide(dir.file("sub")).c_str(), nullptr));
  dir.write("file", "x");
  EXPECT_EQ(os().open_file(dir.file("missing").c_str(), OpenMode::read),
            failure(Reason::file_not_found));
  EXPECT_EQ(os().open_file(dir.file("missing/x").c_str(), OpenMode::read),
            failure(Reason::path_not_found));
  EXPECT_EQ(os().open_file(dir.file("missing/x").c_str(), OpenMode::write),
            failure(Reason::path_not_found));
  EXPECT_EQ(os().open_file(dir.file("sub").c_str(), OpenMode::read),
            failure(Reason::access_denied));
  EXPECT_EQ(os().open_file(dir.file("sub").c_str(), OpenMode::write),
            failure(Reason::access_denied));
  // Bytes that are not UTF-8 make no name.
  EXPECT_EQ(os().open_file(dir.file("bad\xff").c_str(), OpenMode::write),
            failure(Reason::bad_name));
  EXPECT_EQ(os().open_file(dir.file("bad\xc3").c_str(), OpenMode::read), failure(Reason::bad_name));
  std::vector<std::string> names;
  EXPECT_EQ(os().list_directory(dir.file("missing").c_str(), &names),
            failure(Reason::path_not_found));
  EXPECT_EQ(os().list_directory(dir.file("bad\xff").c_str(), &names), failure(Reason::bad_name));
}

// ---- Files.

TEST(Files, WrittenAndReadAsBytesWithTheirLineEnds) {
  Folder dir;
  dir.write("out.fil", "old contents, longer than the new");
  Handle out = os().open_file(dir.file("out.fil").c_str(), OpenMode::write);
  ASSERT_GE(out, 3);
  // The bytes stay until the cut.
  EXPECT_EQ(dir.read("out.fil"), "old contents, longer than the new");
  EXPECT_EQ(os().truncate_file(out), 0);
  const std::string bytes = "one\r\ntwo\nthree\r\x1a\n";
  EXPECT_EQ(os().write_file(out, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
  EXPECT_EQ(os().close_file(out), 0);
  EXPECT_EQ(dir.read("out.fil"), bytes);

  Handle in = os().open_file(dir.file("out.fil").c_str(), OpenMode::read);
  ASSERT_GE(in, 3);
  char buffer[64];
  EXPECT_EQ(os().read_file(in, buffer, sizeof buffer), static_cast<long>(bytes.size()));
  EXPECT_EQ(std::string(buffer, bytes.size()), bytes);
  EXPECT_EQ(os().read_file(in, buffer, sizeof buffer), 0);
  EXPECT_EQ(os().close_file(in), 0);
  // A handle closed is gone, and its number is taken again.
  EXPECT_LT(os().close_file(in), 0);
  EXPECT_EQ(os().open_file(dir.file("out.fil").c_str(), OpenMode::read), in);
  EXPECT_EQ(os().close_file(in), 0);
  // A missing file is created.
  out = os().open_file(dir.file("new.bat").c_str(), OpenMode::write);
  ASSERT_GE(out, 3);
  EXPECT_EQ(os().close_file(out), 0);
  EXPECT_EQ(dir.read("new.bat"), "");
}

TEST(Files, KindsAndIdentities) {
  Folder dir;
  dir.write("a", "a");
  dir.write("b", "b");
  Handle a = os().open_file(dir.file("a").c_str(), OpenMode::read);
  Handle a_again = os().open_file(dir.file("A").c_str(), OpenMode::read);  // case ignored
  Handle b = os().open_file(dir.file("b").c_str(), OpenMode::write);
  Handle null_device = os().open_file("NUL", OpenMode::write);
  Handle folder = os().open_file(dir.path().c_str(), OpenMode::look);
  ASSERT_GE(a, 3);
  ASSERT_GE(a_again, 3);
  ASSERT_GE(b, 3);
  ASSERT_GE(null_device, 3);
  ASSERT_GE(folder, 3);
  HandleKind kind{};
  EXPECT_EQ(os().handle_kind(a, &kind), 0);
  EXPECT_EQ(kind, HandleKind::regular);
  EXPECT_EQ(os().handle_kind(null_device, &kind), 0);
  EXPECT_EQ(kind, HandleKind::character_device);
  EXPECT_EQ(os().handle_kind(folder, &kind), 0);
  EXPECT_EQ(kind, HandleKind::directory);
  FileIdentity ia, ia2, ib, inull;
  EXPECT_EQ(os().file_identity(a, &ia), 0);
  EXPECT_EQ(os().file_identity(a_again, &ia2), 0);
  EXPECT_EQ(os().file_identity(b, &ib), 0);
  EXPECT_EQ(os().file_identity(null_device, &inull), 0);
  EXPECT_EQ(ia, ia2);
  EXPECT_NE(ia, ib);
  EXPECT_NE(ia, inull);
  EXPECT_NE(ib, inull);
  for (Handle h : {a, a_again, b, null_device, folder})
    EXPECT_EQ(os().close_file(h), 0);
}

// The claims: a source read is written by nobody; an output written is read by others, and
// neither written nor deleted. A conflicting hold of another program is a sharing violation at
// the open, where nothing has changed yet.
TEST(Claims, ShareModesAgainstAnotherHold) {
  Folder dir;
  dir.write("f", "kept");
  const std::string f = dir.file("f");
  {
    // Another program writes the file: it can be neither read nor written here.
    Held writer(f, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    EXPECT_EQ(os().open_file(f.c_str(), OpenMode::read), failure(Reason::sharing_violation));
    EXPECT_EQ(os().open_file(f.c_str(), OpenMode::write), failure(Reason::sharing_violation));
    // The check foretells the refusal; its look opens all the same, for the kind and the
    // identity.
    EXPECT_EQ(os().test_access(f.c_str(), OpenMode::write), failure(Reason::sharing_violation));
    Handle look = os().open_file(f.c_str(), OpenMode::look);
    ASSERT_GE(look, 3);
    HandleKind kind{};
    EXPECT_EQ(os().handle_kind(look, &kind), 0);
    EXPECT_EQ(kind, HandleKind::regular);
    EXPECT_EQ(os().close_file(look), 0);
  }
  {
    // Another program reads it and lets nobody write: it is read here too, not written.
    Held reader(f, GENERIC_READ, FILE_SHARE_READ);
    Handle in = os().open_file(f.c_str(), OpenMode::read);
    EXPECT_GE(in, 3);
    EXPECT_EQ(os().close_file(in), 0);
    EXPECT_EQ(os().open_file(f.c_str(), OpenMode::write), failure(Reason::sharing_violation));
    EXPECT_EQ(os().test_access(f.c_str(), OpenMode::write), failure(Reason::sharing_violation));
    EXPECT_EQ(os().test_access(f.c_str(), OpenMode::read), 0);
  }
  {
    // A reader that shares everything is no conflict.
    Held viewer(f, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    Handle out = os().open_file(f.c_str(), OpenMode::write);
    EXPECT_GE(out, 3);
    EXPECT_EQ(os().lock_file(out, true), 0);
    EXPECT_EQ(os().close_file(out), 0);
    EXPECT_EQ(os().test_access(f.c_str(), OpenMode::write), 0);
    // A look held meanwhile, as the check holds it, is no conflict to the test.
    Handle look = os().open_file(f.c_str(), OpenMode::look);
    ASSERT_GE(look, 3);
    EXPECT_EQ(os().test_access(f.c_str(), OpenMode::write), 0);
    EXPECT_EQ(os().close_file(look), 0);
  }
  EXPECT_EQ(dir.read("f"), "kept");

  // While the run writes the file, others read it but neither write nor delete it.
  Handle out = os().open_file(f.c_str(), OpenMode::write);
  ASSERT_GE(out, 3);
  HANDLE other_reader =
      ::CreateFileW(wide(f).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(other_reader, INVALID_HANDLE_VALUE);
  ::CloseHandle(other_reader);
  EXPECT_EQ(::CreateFileW(wide(f).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(::DeleteFileW(wide(f).c_str()));
  // The run's own second open of its output, as its source, is refused the same way.
  EXPECT_EQ(os().open_file(f.c_str(), OpenMode::read), failure(Reason::sharing_violation));
  EXPECT_EQ(os().close_file(out), 0);

  // A source read is written by nobody else.
  Handle in = os().open_file(f.c_str(), OpenMode::read);
  ASSERT_GE(in, 3);
  EXPECT_EQ(::CreateFileW(wide(f).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(os().close_file(in), 0);
  EXPECT_EQ(dir.read("f"), "kept");
}

// The look changes nothing: a missing file stays missing; a read-only file, a directory and a
// device are looked at without a claim refused.
TEST(Claims, TheLookChangesNothing) {
  Folder dir;
  EXPECT_EQ(os().open_file(dir.file("missing").c_str(), OpenMode::look),
            failure(Reason::file_not_found));
  EXPECT_EQ(dir.read("missing"), "(missing)");
  dir.write("ro", "ro");
  ASSERT_TRUE(::SetFileAttributesW(wide(dir.file("ro")).c_str(), FILE_ATTRIBUTE_READONLY));
  for (const std::string& name : {dir.file("ro"), dir.path(), std::string("NUL")}) {
    Handle look = os().open_file(name.c_str(), OpenMode::look);
    ASSERT_GE(look, 3) << name;
    EXPECT_EQ(os().lock_file(look, true), 0) << name;
    EXPECT_EQ(os().close_file(look), 0);
  }
  EXPECT_EQ(dir.read("ro"), "ro");
}

TEST(Names, TheLongFormForLongNames) {
  EXPECT_EQ(system_name(L"C:/a/b.clw"), L"C:/a/b.clw");
  const std::wstring long_component(130, L'x');
  const std::wstring long_name = L"C:/" + long_component + L"/" + long_component + L"/SHOP.";
  EXPECT_EQ(system_name(long_name),
            L"\\\\?\\C:\\" + long_component + L"\\" + long_component + L"\\SHOP");
  EXPECT_EQ(system_name(L"\\\\server\\share/" + long_component + L"/" + long_component + L"/a"),
            L"\\\\?\\UNC\\server\\share\\" + long_component + L"\\" + long_component + L"\\a");
  EXPECT_EQ(system_name(L"C:/" + long_component + L"/" + long_component + L"/"),
            L"\\\\?\\C:\\" + long_component + L"\\" + long_component + L"\\");
}

// A name past MAX_PATH opens, is created and is listed, given with "/" as the program gives it.
TEST(Names, LongerThanMaxPath) {
  Folder dir;
  std::string name = dir.path();
  for (int i = 0; i < 6; ++i) {
    name += "/" + std::string(60, static_cast<char>('a' + i));
    ASSERT_TRUE(::CreateDirectoryW(system_name(wide(name)).c_str(), nullptr)) << name.size();
  }
  ASSERT_GT(name.size(), static_cast<std::size_t>(MAX_PATH));
  const std::string file = name + "/SHOP.FIL";
  Handle out = os().open_file(file.c_str(), OpenMode::write);
  ASSERT_GE(out, 3);
  EXPECT_EQ(os().write_file(out, "long", 4), 4);
  unsigned long long free = 0;
  EXPECT_EQ(os().free_space(out, &free), 0);
  EXPECT_GT(free, 0u);
  EXPECT_EQ(os().close_file(out), 0);
  Handle in = os().open_file(file.c_str(), OpenMode::read);
  ASSERT_GE(in, 3);
  char buffer[8];
  EXPECT_EQ(os().read_file(in, buffer, sizeof buffer), 4);
  EXPECT_EQ(os().close_file(in), 0);
  std::vector<std::string> names;
  ASSERT_EQ(os().list_directory(name.c_str(), &names), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), "SHOP.FIL"), names.end());
}

TEST(Names, InAnyScript) {
  Folder dir;
  const std::string name = "\xc3\xa9t\xc3\xa9-\xd0\xb6-\xe2\x82\xac-\xf0\x9f\x98\x80.clw";
  Handle out = os().open_file(dir.file(name).c_str(), OpenMode::write);
  ASSERT_GE(out, 3);
  EXPECT_EQ(os().close_file(out), 0);
  // The system has it under its UTF-16 name.
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileW(wide(dir.file("*.clw")).c_str(), &entry);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::wstring(entry.cFileName), L"\u00e9t\u00e9-\u0436-\u20ac-\U0001F600.clw");
  ::FindClose(find);
  std::vector<std::string> names;
  ASSERT_EQ(os().list_directory(dir.path().c_str(), &names), 0);
  EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
  // An empty root lists nothing; a root lists without its "\".
  ASSERT_EQ(os().list_directory("Z:/", &names), 0);
  EXPECT_FALSE(names.empty());
}

// No room is reserved, and the trim of none keeps every byte; there is no limit on a file's size.
TEST(Room, NoneReservedNoLimit) {
  Folder dir;
  dir.write("out.fil", std::string(1000, 'x'));
  Handle out = os().open_file(dir.file("out.fil").c_str(), OpenMode::write);
  ASSERT_GE(out, 3);
  EXPECT_EQ(os().reserve_space(out, 1000, 1 << 20), failure(Reason::not_supported));
  EXPECT_EQ(os().trim_space(out), 0);
  unsigned long long free = 0;
  EXPECT_EQ(os().free_space(out, &free), 0);
  EXPECT_GT(free, 0u);
  unsigned long long limit = 0;
  EXPECT_EQ(os().file_size_limit(&limit), 0);
  EXPECT_EQ(limit, ~0ull);
  EXPECT_EQ(os().close_file(out), 0);
  EXPECT_EQ(dir.read("out.fil"), std::string(1000, 'x'));
}

// ---- Drives.

TEST(Drives, NamesTheSystemGives) {
  struct Case {
    std::wstring full;
    bool ok;
    std::string root;
    std::vector<std::string> directory;
  };
  const Case cases[] = {
      {L"C:\\", true, "C:", {}},
      {L"c:\\work\\shop", true, "C:", {"work", "shop"}},
      {L"D:\\a\\\u00e9\\", true, "D:", {"a", "\xc3\xa9"}},
      {L"\\\\?\\C:\\long\\name", true, "C:", {"long", "name"}},
      {L"\\\\server\\share", true, "\\\\server\\share", {}},
      {L"\\\\server\\share\\dir\\sub", true, "\\\\server\\share", {"dir", "sub"}},
      {L"\\\\?\\UNC\\server\\share\\dir", true, "\\\\server\\share", {"dir"}},
      {L"\\\\server", false, "", {}},
      {L"relative\\name", false, "", {}},
  };
  for (const Case& c : cases) {
    Drive drive;
    ASSERT_EQ(windows::drive_of_name(c.full, &drive), c.ok) << to_utf8(c.full);
    if (!c.ok) continue;
    EXPECT_EQ(drive.root, c.root) << to_utf8(c.full);
    EXPECT_EQ(drive.directory, c.directory) << to_utf8(c.full);
  }
}

TEST(Drives, TheCurrentOneAndOthers) {
  Folder dir;
  wchar_t before[MAX_PATH];
  ASSERT_GT(::GetCurrentDirectoryW(MAX_PATH, before), 0u);
  ASSERT_TRUE(::SetCurrentDirectoryW(wide(dir.path()).c_str()));
  Drive current;
  ASSERT_EQ(os().find_drive(0, &current), 0);
  Drive expected;
  ASSERT_TRUE(windows::drive_of_name(wide(dir.path()), &expected));
  EXPECT_EQ(current.root, expected.root);
  EXPECT_EQ(current.directory, expected.directory);
  // The current drive named by its letter has the same current directory.
  Drive by_letter;
  ASSERT_EQ(os().find_drive(current.root[0], &by_letter), 0);
  EXPECT_EQ(by_letter.directory, current.directory);
  ASSERT_TRUE(::SetCurrentDirectoryW(before));

  // Z: is Wine's drive of the whole Unix tree, with no directory of its own set here.
  Drive z;
  ASSERT_EQ(os().find_drive('Z', &z), 0);
  EXPECT_EQ(z.root, "Z:");
  // A drive that does not exist, and a byte that is no letter.
  Drive none;
  EXPECT_EQ(os().find_drive('Q', &none), failure(Reason::unit_unknown));
  EXPECT_EQ(os().find_drive('1', &none), failure(Reason::unit_unknown));
  EXPECT_EQ(os().find_drive(':', &none), failure(Reason::unit_unknown));
}

// ---- The command line.

// What the program sees of each command line: the tail from word `first` on, as typed.
TEST(CommandLine, TheTailAsTyped) {
  struct Case {
    std::wstring line;
    int first;
    std::wstring tail;
  };
  const Case cases[] = {
      {L"reframe", 1, L""},
      {L"reframe SHOP", 1, L" SHOP"},
      {L"reframe  shop  two ", 1, L"  shop  two"},
      {L"reframe\tSHOP", 1, L"\tSHOP"},
      {L"reframe \"my shop\"", 1, L" \"my shop\""},
      {L"\"C:\\Program Files\\reframe.exe\" SHOP", 1, L" SHOP"},
      {L"\"C:\\Program Files\\reframe.exe\"SHOP", 1, L"SHOP"},
      {L"C:\\tools\\re\"frame.exe SHOP", 1, L" SHOP"},  // a quote inside the name is a byte
      {L"\"unclosed name", 1, L""},
      {L"reframe -- SHOP", 2, L" SHOP"},
      {L"reframe   --   \"a b\"  c", 2, L"   \"a b\"  c"},
      {L"reframe --check \"SHOP\"", 2, L" \"SHOP\""},
      {L"reframe \"--\" SHOP", 2, L" SHOP"},
      {L"reframe --\"\" SHOP", 2, L" SHOP"},
      {L"reframe \"a b\"c d", 2, L" d"},
      {L"reframe a\\\"b c", 2, L" c"},       // an escaped quote hides nothing
      {L"reframe \"a\\\\\" b", 2, L" b"},    // two backslashes, then a closing quote
      {L"reframe \"a\\\" b\" c", 2, L" c"},  // an escaped quote inside quotes
      // Of a run of quotes after an opening one, every third is a quote in the word, and the
      // run leaves the quoted part open or closed by what is left over.
      {L"reframe \"a\"\"b c\" d", 2, L" c\" d"},
      {L"reframe \"a\"\"\" b", 2, L""},
      {L"reframe \"a\"\"\"\" b", 2, L" b"},
      {L"reframe \"\"\"a b", 2, L" b"},
      {L"reframe --", 2, L""},
      {L"reframe", 2, L""},
      // The blanks cmd.exe leaves before a redirection go; a tab stays.
      {L"reframe SHOP ", 1, L" SHOP"},
      {L"reframe  \"a b\"   ", 1, L"  \"a b\""},
      {L"reframe SHOP\t ", 1, L" SHOP\t"},
      {L"reframe --check SHOP  ", 2, L" SHOP"},
      {L"reframe    ", 1, L""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(windows::tail_of(c.line, c.first), c.tail) << to_utf8(c.line) << " " << c.first;
}

// The words skipped are the words CommandLineToArgvW makes: what follows them splits into the
// rest of its words.
TEST(CommandLine, WordsSkippedAsTheSystemSplitsThem) {
  const std::wstring lines[] = {
      L"reframe a b c",
      L"reframe  \"a b\"  c\td",
      L"reframe a\\\"b \"c\\\\\" d",
      L"reframe \"a\"\"b c\" d e",
      L"reframe \"a\"\"\"b c d",
      L"reframe \"\"\"\" a \"\"\"\"\"\" b",
      L"reframe \\\\\\\"a b\" c\" d",
      L"reframe x\"y z\"w v \"\" u",
      L"\"C:\\x y\\reframe.exe\" a \"b c\" d",
  };
  auto words_of = [](const std::wstring& line) {
    int count = 0;
    LPWSTR* words = ::CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::wstring> result(words, words + count);
    ::LocalFree(words);
    return result;
  };
  for (const std::wstring& line : lines) {
    const std::vector<std::wstring> all = words_of(line);
    for (int first = 1; first <= static_cast<int>(all.size()); ++first) {
      std::vector<std::wstring> rest = words_of(L"p " + windows::tail_of(line, first));
      rest.erase(rest.begin());
      EXPECT_EQ(rest, std::vector<std::wstring>(all.begin() + first, all.end()))
          << to_utf8(line) << " from " << first;
    }
  }
}

// ---- Keys.

KEY_EVENT_RECORD key(WORD virtual_key, wchar_t unit, DWORD state = 0, bool down = true,
                     WORD repeat = 1) {
  KEY_EVENT_RECORD k{};
  k.bKeyDown = down;
  k.wRepeatCount = repeat;
  k.wVirtualKeyCode = virtual_key;
  k.uChar.UnicodeChar = unit;
  k.dwControlKeyState = state;
  return k;
}

std::string bytes_of(std::initializer_list<KEY_EVENT_RECORD> records) {
  windows::KeyTranslator t;
  std::string bytes;
  for (const KEY_EVENT_RECORD& r : records)
    windows::translate_key(t, r, &bytes);
  return bytes;
}

// Each key gives what an xterm sends for it, as the key decoder knows it.
TEST(Keys, RecordsAsTheBytesOfATerminal) {
  constexpr DWORD shift = SHIFT_PRESSED;
  constexpr DWORD ctrl = LEFT_CTRL_PRESSED;
  constexpr DWORD alt = LEFT_ALT_PRESSED;
  constexpr DWORD enhanced = ENHANCED_KEY;
  struct Case {
    KEY_EVENT_RECORD record;
    std::string bytes;
  };
  const Case cases[] = {
      {key(VK_UP, 0, enhanced), "\x1b[A"},
      {key(VK_DOWN, 0), "\x1b[B"},
      {key(VK_RIGHT, 0), "\x1b[C"},
      {key(VK_LEFT, 0), "\x1b[D"},
      {key(VK_HOME, 0), "\x1b[H"},
      {key(VK_END, 0), "\x1b[F"},
      {key(VK_INSERT, 0), "\x1b[2~"},
      {key(VK_DELETE, 0), "\x1b[3~"},
      {key(VK_PRIOR, 0), "\x1b[5~"},
      {key(VK_NEXT, 0), "\x1b[6~"},
      {key(VK_CLEAR, 0), "\x1b[E"},
      {key(VK_LEFT, 0, ctrl | enhanced), "\x1b[1;5D"},
      {key(VK_RIGHT, 0, RIGHT_CTRL_PRESSED), "\x1b[1;5C"},
      {key(VK_HOME, 0, ctrl), "\x1b[1;5H"},
      {key(VK_END, 0, ctrl), "\x1b[1;5F"},
      {key(VK_NEXT, 0, ctrl), "\x1b[6;5~"},
      {key(VK_LEFT, 0, shift), "\x1b[1;2D"},
      {key(VK_LEFT, 0, ctrl | shift), "\x1b[1;6D"},
      {key(VK_DELETE, 0, shift), "\x1b[3;2~"},
      {key(VK_LEFT, 0, alt | enhanced), "\x1b[1;3D"},
      {key(VK_F1, 0), "\x1bOP"},
      {key(VK_F2, 0), "\x1bOQ"},
      {key(VK_F3, 0), "\x1bOR"},
      {key(VK_F4, 0), "\x1bOS"},
      {key(VK_F5, 0), "\x1b[15~"},
      {key(VK_F6, 0), "\x1b[17~"},
      {key(VK_F7, 0), "\x1b[18~"},
      {key(VK_F8, 0), "\x1b[19~"},
      {key(VK_F9, 0), "\x1b[20~"},
      {key(VK_F10, 0), "\x1b[21~"},
      {key(VK_F11, 0), "\x1b[23~"},
      {key(VK_F12, 0), "\x1b[24~"},
      {key(VK_F1, 0, shift), "\x1b[1;2P"},
      {key(VK_F5, 0, ctrl), "\x1b[15;5~"},
      // Characters and the control keys.
      {key('A', L'a'), "a"},
      {key('A', L'A', shift), "A"},
      {key(VK_RETURN, L'\r'), "\r"},
      {key(VK_ESCAPE, 0x1b), "\x1b"},
      {key(VK_ESCAPE, 0), "\x1b"},
      {key(VK_TAB, L'\t'), "\t"},
      {key(VK_TAB, L'\t', shift), "\x1b[Z"},
      {key(VK_BACK, 8), "\x08"},
      {key(VK_BACK, 0x7f, ctrl), "\x08"},
      {key('C', 3, ctrl), "\x03"},
      {key('K', 11, ctrl), "\x0b"},
      {key('E', L'\u00e9'), "\xc3\xa9"},
      {key(0, L'\u20ac'), "\xe2\x82\xac"},
      {key(VK_NUMPAD5, L'5'), "5"},
      // Alt with a character; AltGr's characters are the characters.
      {key('X', L'x', alt), "\x1bx"},
      {key('Q', L'@', RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED), "@"},
      // A key held down repeats.
      {key('Z', L'z', 0, true, 3), "zzz"},
      {key(VK_LEFT, 0, 0, true, 2), "\x1b[D\x1b[D"},
      // Released keys, modifiers alone and Ctrl-Break (its event brings it) give nothing.
      {key('A', L'a', 0, false), ""},
      {key(VK_SHIFT, 0, shift), ""},
      {key(VK_CONTROL, 0, ctrl), ""},
      {key(VK_CAPITAL, 0), ""},
      {key(VK_CANCEL, 3, ctrl), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bytes_of({c.record}), c.bytes)
        << "key " << c.record.wVirtualKeyCode << " unit " << int{c.record.uChar.UnicodeChar};
  }
}

TEST(Keys, CharactersOfTwoRecordsAndByTheirNumber) {
  // A character beyond 16 bits comes in two records.
  EXPECT_EQ(bytes_of({key(0, 0xD83D), key(0, 0xDE00)}), "\xf0\x9f\x98\x80");
  // Half of one alone is dropped; what follows is kept.
  EXPECT_EQ(bytes_of({key(0, 0xD83D), key('A', L'a')}), "a");
  EXPECT_EQ(bytes_of({key(0, 0xDE00), key('A', L'a')}), "a");
  // Alt and the keypad's 1, 3, 0: the digits give nothing, the character comes with Alt's
  // release.
  EXPECT_EQ(bytes_of({key(VK_MENU, 0, LEFT_ALT_PRESSED),
                      key(VK_NUMPAD1, 0, LEFT_ALT_PRESSED | NUMLOCK_ON),
                      key(VK_NUMPAD3, 0, LEFT_ALT_PRESSED | NUMLOCK_ON),
                      key(VK_END, 0, LEFT_ALT_PRESSED), key(VK_MENU, L'\u00e9', 0, false)}),
            "\xc3\xa9");
  // The cursor block's End with Alt is a key of its own.
  EXPECT_EQ(bytes_of({key(VK_END, 0, LEFT_ALT_PRESSED | ENHANCED_KEY)}), "\x1b[1;3F");
}

// ---- The keyboard's modes.

TEST(Console, TheKeyboardsModes) {
  windows::ConsoleModes found;
  found.mark = windows::ConsoleModes::filled;
  found.mode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_INSERT_MODE |
               ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS | ENABLE_VIRTUAL_TERMINAL_INPUT |
               ENABLE_MOUSE_INPUT;
  const windows::ConsoleModes raw =
      windows::console_modes_of(keyboard_modes(windows::modes_of(found)));
  EXPECT_EQ(raw.mark, windows::ConsoleModes::filled);
  EXPECT_EQ(raw.mode,
            static_cast<DWORD>(ENABLE_INSERT_MODE | ENABLE_QUICK_EDIT_MODE | ENABLE_EXTENDED_FLAGS |
                               ENABLE_MOUSE_INPUT | ENABLE_WINDOW_INPUT));
  // The erase key is the byte Backspace gives.
  EXPECT_EQ(erase_byte(windows::modes_of(found)), bytes_of({key(VK_BACK, 8)})[0]);
}

// ---- Waiting.

TEST(Waiting, OnAPipe) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  Handle reader = windows::enter_handle(read_end);
  Handle writer = windows::enter_handle(write_end);
  ASSERT_GE(reader, 3);
  ASSERT_GE(writer, 3);
  EXPECT_EQ(os().is_terminal(reader), 0);
  EXPECT_EQ(os().wait_readable(reader, 0), 0);
  const long long start = os().clock_us();
  EXPECT_EQ(os().wait_readable(reader, 30), 0);
  EXPECT_GE(os().clock_us() - start, 29'000);
  EXPECT_EQ(os().write_file(writer, "ab", 2), 2);
  EXPECT_EQ(os().wait_readable(reader, -1), 1);
  char buffer[4];
  EXPECT_EQ(os().read_file(reader, buffer, sizeof buffer), 2);
  // The writer gone: the end can be read.
  EXPECT_EQ(os().close_file(writer), 0);
  EXPECT_EQ(os().wait_readable(reader, -1), 1);
  EXPECT_EQ(os().read_file(reader, buffer, sizeof buffer), 0);
  EXPECT_EQ(os().close_file(reader), 0);
}

// ---- The console's events.

// Ctrl-C and Ctrl-Break are the break key while a keyboard is in use, and nothing otherwise;
// neither ends the process.
TEST(Events, TheBreakKeysReachTheKeyboardAlone) {
  EXPECT_TRUE(windows::on_console_event(CTRL_BREAK_EVENT));
  EXPECT_TRUE(windows::on_console_event(CTRL_C_EVENT));
  EXPECT_FALSE(windows::take_break());
  windows::ConsoleModes found;
  found.mark = windows::ConsoleModes::filled;
  const TerminalModes modes = windows::modes_of(found);
  arm_terminal_restore(0, &modes, &modes, no_handle);
  for (DWORD event : {DWORD{CTRL_BREAK_EVENT}, DWORD{CTRL_C_EVENT}}) {
    EXPECT_TRUE(windows::on_console_event(event));
    EXPECT_TRUE(windows::take_break());
    EXPECT_FALSE(windows::take_break());
  }
  disarm_terminal_restore();
  EXPECT_TRUE(windows::on_console_event(CTRL_BREAK_EVENT));
  EXPECT_FALSE(windows::take_break());
  EXPECT_EQ(pending_signal(), 0);
}

// A console close is noted as SIGHUP; a wait on a pipe and a read that blocks on one end within
// 20 ms or so, and the process ends as the console's own handler ends it.
void close_event_ends_the_waits() {
  take_over_signals();
  // A read that is never cancelled ends the test all the same.
  ::CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        ::Sleep(2000);
        std::_Exit(9);
      },
      nullptr, 0, nullptr);
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) std::_Exit(2);
  const Handle reader = windows::enter_handle(read_end);
  HANDLE handler = ::CreateThread(
      nullptr, 0,
      [](void*) -> DWORD {
        ::Sleep(50);
        return windows::on_console_event(CTRL_CLOSE_EVENT);
      },
      nullptr, 0, nullptr);
  if (handler == nullptr) std::_Exit(3);
  char buffer[8];
  long long start = real_calls().clock_us();
  // The read begins before the event and waits in the system.
  const long r = real_calls().read_file(reader, buffer, sizeof buffer);
  const long long waited = real_calls().clock_us() - start;
  if (r != failure(Reason::interrupted) || pending_signal() != 1) std::_Exit(4);
  if (waited > 500'000) std::_Exit(5);
  start = real_calls().clock_us();
  if (real_calls().wait_readable(reader, -1) != failure(Reason::interrupted)) std::_Exit(6);
  if (real_calls().read_file(reader, buffer, sizeof buffer) != failure(Reason::interrupted)) {
    std::_Exit(7);
  }
  if (real_calls().clock_us() - start > 100'000) std::_Exit(8);
  restore_signals();
  die_by_signal(pending_signal());
}

TEST(Events, ACloseEndsEveryWaitAndThenTheProcess) {
  EXPECT_EXIT(close_event_ends_the_waits(),
              testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
}

// An abort (a failed assertion) hands the screen its bytes before the process ends.
void abort_with_the_screen_armed(const std::string& screen_file) {
  Handle screen = real_calls().open_file(screen_file.c_str(), OpenMode::write);
  if (screen < 0) std::_Exit(2);
  take_over_signals();
  arm_terminal_restore(no_handle, nullptr, nullptr, screen);
  set_terminal_restore_bytes("old", 3);
  set_terminal_restore_bytes("\x1b[0m\x1b[?25h", 10);
  std::abort();
}

TEST(Faults, AnAbortPutsTheScreenBack) {
  // The death test runs this again in a process of its own: the file's name is the same there.
  wchar_t temp[MAX_PATH];
  ::GetTempPathW(MAX_PATH, temp);
  const std::wstring screen = std::wstring(temp) + L"reframe-windows-test-abort-screen";
  ::DeleteFileW(screen.c_str());
  EXPECT_EXIT(abort_with_the_screen_armed(to_utf8(screen)), testing::ExitedWithCode(3), "");
  HANDLE h = ::CreateFileW(screen.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  char bytes[32];
  DWORD n = 0;
  EXPECT_TRUE(::ReadFile(h, bytes, sizeof bytes, &n, nullptr));
  ::CloseHandle(h);
  ::DeleteFileW(screen.c_str());
  EXPECT_EQ(std::string(bytes, n), "\x1b[0m\x1b[?25h");
}

// A standard handle missing gets the null device; one that is there stays.
TEST(StandardHandles, AMissingOneIsTheNullDevice) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
  ASSERT_TRUE(::SetStdHandle(STD_INPUT_HANDLE, nullptr));
  open_missing_standard_descriptors();
  HANDLE given = ::GetStdHandle(STD_INPUT_HANDLE);
  EXPECT_NE(given, nullptr);
  EXPECT_EQ(::GetFileType(given), static_cast<DWORD>(FILE_TYPE_CHAR));
  char byte;
  EXPECT_EQ(real_calls().read_file(0, &byte, 1), 0);
  EXPECT_EQ(::GetStdHandle(STD_OUTPUT_HANDLE), output);
  ::CloseHandle(given);
  ::SetStdHandle(STD_INPUT_HANDLE, input);
}

}  // namespace
}  // namespace reframe::platform
