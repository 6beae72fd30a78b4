// The Windows form of the table: files, drives and directories, the handles, the clock. The
// console is in console_windows.cpp, the command line in command_windows.cpp, the console's
// events and the faults in signals_windows.cpp.
//
// Names are UTF-8 in the program and UTF-16 here, converted at this one edge. Every byte goes
// through ReadFile and WriteFile on the system's handles, so no C runtime translates a line end.
// The claims that the POSIX form takes with locks are made here by the share modes of the open.
#include <algorithm>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_windows.h"

namespace reframe::platform {
namespace windows {

// ---- Names.

bool to_wide(std::string_view utf8, std::wstring* wide) {
  wide->clear();
  if (utf8.empty()) return true;
  if (utf8.size() > INT_MAX) return false;
  const int size = static_cast<int>(utf8.size());
  int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (n <= 0) return false;
  wide->resize(static_cast<std::size_t>(n));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, wide->data(), n) ==
         n;
}

std::string to_utf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int size = static_cast<int>(wide.size());
  int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string utf8(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

namespace {

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Names this long may not fit the usual form: MAX_PATH counts the final NUL, and a directory
// takes 12 characters less, for an 8.3 name inside it.
constexpr std::size_t longest_usual_name = MAX_PATH - 12;

}  // namespace

std::wstring system_name(std::wstring_view wide) {
  if (wide.size() < longest_usual_name || wide.starts_with(L"\\\\?\\")) return std::wstring(wide);
  std::wstring name;
  std::wstring_view rest;
  if (wide.size() >= 2 && wide[1] == L':') {
    name = L"\\\\?\\";
    name += wide.substr(0, 2);
    rest = wide.substr(2);
  } else if (wide.size() >= 2 && is_separator(wide[0]) && is_separator(wide[1])) {
    name = L"\\\\?\\UNC";
    rest = wide.substr(1);
  } else {
    return std::wstring(wide);  // the long form is for absolute names alone
  }
  // Each component after a "\"; the usual form drops the dots and blanks that end one.
  while (!rest.empty()) {
    std::size_t start = 0;
    while (start < rest.size() && is_separator(rest[start]))
      ++start;
    std::size_t end = start;
    while (end < rest.size() && !is_separator(rest[end]))
      ++end;
    std::wstring_view component = rest.substr(start, end - start);
    rest.remove_prefix(end);
    if (start == end && rest.empty()) {
      if (start > 0) name += L'\\';  // a name that ends in a separator keeps it
      break;
    }
    while (!component.empty() && (component.back() == L'.' || component.back() == L' '))
      component.remove_suffix(1);
    name += L'\\';
    name += component;
  }
  return name;
}

namespace {

// A DOS device name (CON, NUL, COM1 ...), with or without an extension, names the device in
// every directory.
bool is_device_name(std::wstring_view wide) {
  std::size_t start = wide.size();
  while (start > 0 && !is_separator(wide[start - 1]) && wide[start - 1] != L':')
    --start;
  std::wstring_view last = wide.substr(start);
  last = last.substr(0, last.find(L'.'));
  while (!last.empty() && last.back() == L' ')
    last.remove_suffix(1);
  std::wstring upper;
  for (wchar_t c : last)
    upper += (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c;
  if (upper == L"CON" || upper == L"PRN" || upper == L"AUX" || upper == L"NUL") return true;
  return upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT")) &&
         upper[3] >= L'1' && upper[3] <= L'9';
}

}  // namespace

// ---- Reasons.

Reason reason_for(DWORD error, bool character_device) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return Reason::file_not_found;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:  // a directory on the way is a file
      return Reason::path_not_found;
    case ERROR_TOO_MANY_OPEN_FILES:
      return Reason::too_many_files;
    case ERROR_ACCESS_DENIED:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_DELETE_PENDING:
    case ERROR_PRIVILEGE_NOT_HELD:
      return Reason::access_denied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_USER_MAPPED_FILE:
      return Reason::sharing_violation;
    case ERROR_CANNOT_MAKE:
      return Reason::no_directory_entry;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_FILE_TOO_LARGE:
      return Reason::disk_full;
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BAD_PATHNAME:
    case ERROR_NO_UNICODE_TRANSLATION:
      return Reason::bad_name;
    case ERROR_OPERATION_ABORTED:  // cancelled once a console event is noted
      return Reason::interrupted;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return Reason::not_supported;
    // The critical errors.
    case ERROR_WRITE_PROTECT:
      return Reason::write_protected;
    case ERROR_BAD_UNIT:
    case ERROR_INVALID_DRIVE:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return Reason::unit_unknown;
    case ERROR_NOT_READY:
      return character_device ? Reason::device_not_ready : Reason::drive_not_ready;
    case ERROR_NOT_DOS_DISK:
    case ERROR_UNRECOGNIZED_MEDIA:
    case ERROR_WRONG_DISK:
      return Reason::media_unknown;
    case ERROR_WRITE_FAULT:
      return Reason::write_fault;
    case ERROR_OUT_OF_PAPER:
      return Reason::out_of_paper;
    case ERROR_CRC:
    case ERROR_SEEK:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_BAD_COMMAND:
    case ERROR_BAD_LENGTH:
    case ERROR_IO_DEVICE:
      return Reason::device_io;
    // A reader that went away: a failed write like any other (the POSIX form's EPIPE).
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    default:
      return Reason::other;
  }
}

int failed(bool character_device) {
  return failure(reason_for(::GetLastError(), character_device));
}

// ---- Handles.

namespace {

struct Slot {
  HANDLE handle = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE: the slot is free
  DWORD type = FILE_TYPE_UNKNOWN;        // GetFileType at the open
  std::wstring name;  // as the open handed it to the system; empty for a console's own
};

// Slot i is handle i + 3. Far more than a run keeps open (255 channels and what they leave).
constexpr std::size_t most_handles = 2048;
std::vector<Slot> slots;

constexpr Handle first_table_handle = 3;

Slot* slot_of(Handle handle) {
  if (handle < first_table_handle) return nullptr;
  auto i = static_cast<std::size_t>(handle - first_table_handle);
  if (i >= slots.size() || slots[i].handle == INVALID_HANDLE_VALUE) return nullptr;
  return &slots[i];
}

DWORD std_handle_id(Handle handle) {
  return handle == 0 ? STD_INPUT_HANDLE : handle == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
}

}  // namespace

HANDLE system_handle(Handle handle) {
  if (handle >= 0 && handle <= 2) {
    HANDLE h = ::GetStdHandle(std_handle_id(handle));
    return h == nullptr ? INVALID_HANDLE_VALUE : h;
  }
  Slot* slot = slot_of(handle);
  return slot != nullptr ? slot->handle : INVALID_HANDLE_VALUE;
}

Handle enter_handle(HANDLE h, std::wstring name) {
  auto free_slot = std::find_if(slots.begin(), slots.end(),
                                [](const Slot& s) { return s.handle == INVALID_HANDLE_VALUE; });
  if (free_slot == slots.end()) {
    if (slots.size() >= most_handles) {
      ::CloseHandle(h);
      return failure(Reason::too_many_files);
    }
    free_slot = slots.emplace(slots.end());
  }
  *free_slot = Slot{h, ::GetFileType(h), std::move(name)};
  return first_table_handle + static_cast<Handle>(free_slot - slots.begin());
}

namespace {

// What kind of file the handle is on, as GetFileType says.
DWORD type_of(Handle handle, HANDLE h) {
  if (const Slot* slot = slot_of(handle)) return slot->type;
  return ::GetFileType(h);
}

// ---- Files.

// A share mode of FILE_SHARE_READ alone lets others read the file while it is open here, and
// neither write nor delete it; an open of theirs that would is refused, and so is this one when
// another has the file open in a way this one does not share. A device is shared as devices are.
DWORD share_for(std::wstring_view wide) {
  return is_device_name(wide) ? FILE_SHARE_READ | FILE_SHARE_WRITE : FILE_SHARE_READ;
}

Handle opened(HANDLE h, bool device, const std::wstring& name) {
  if (h == INVALID_HANDLE_VALUE) return failed(device);
  return enter_handle(h, name);
}

// The check mode's look at a file: its kind and identity alone. It takes no access to the
// data and shares everything, so it meets no other program's hold and holds nothing against
// the access test (test_access), which meets them as the run's own open would.
Handle open_to_look(const std::wstring& name) {
  HANDLE h = ::CreateFileW(name.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failed();
  return enter_handle(h, name);
}

Handle real_open(const char* path, OpenMode mode) {
  if (pending_signal() != 0) return failure(Reason::interrupted);
  std::wstring wide;
  if (!to_wide(path, &wide)) return failure(Reason::bad_name);
  const std::wstring name = system_name(wide);
  const bool device = is_device_name(wide);
  const DWORD share = share_for(wide);
  switch (mode) {
    case OpenMode::read:
      return opened(::CreateFileW(name.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr),
                    device, name);
    case OpenMode::write:
      // OPEN_ALWAYS: an existing file keeps its bytes until truncate_file.
      return opened(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, share,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                    device, name);
    case OpenMode::look:
      return open_to_look(name);
  }
  return failure(Reason::other);
}

// Whether the run's open would be let through, without making or changing anything: an
// existing file is opened as the run opens it (never created) and closed at once, meeting the
// rights, the read-only attribute and other programs' share modes as the run's open would; a
// missing one is judged by its folder (may_add_file).
int real_test_access(const char* path, OpenMode mode) {
  std::wstring wide;
  if (!to_wide(path, &wide)) return failure(Reason::bad_name);
  const std::wstring name = system_name(wide);
  const bool device = is_device_name(wide);
  const DWORD access = mode == OpenMode::write  ? GENERIC_WRITE | FILE_READ_ATTRIBUTES
                       : mode == OpenMode::read ? GENERIC_READ
                                                : FILE_READ_ATTRIBUTES;
  const DWORD share = mode == OpenMode::look
                          ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                          : share_for(wide);
  HANDLE h = ::CreateFileW(name.c_str(), access, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return 0;
  }
  const DWORD error = ::GetLastError();
  if (error != ERROR_FILE_NOT_FOUND || mode != OpenMode::write) {
    return failure(reason_for(error, device));
  }
  return may_add_file(name);
}

DWORD clamp_count(unsigned long count) {
  // A call moves at most 1 GiB: far more than any buffer of the program.
  return static_cast<DWORD>(std::min<unsigned long>(count, 1UL << 30));
}

long real_read(Handle handle, void* buffer, unsigned long count) {
  if (pending_signal() != 0) return failure(Reason::interrupted);
  HANDLE h = system_handle(handle);
  if (reads_key_records(h)) return console_read(h, buffer, count);
  const DWORD type = type_of(handle, h);
  DWORD n = 0;
  BOOL ok;
  {
    BlockingCall blocking(type != FILE_TYPE_DISK);
    ok = ::ReadFile(h, buffer, clamp_count(count), &n, nullptr);
  }
  if (ok) return static_cast<long>(n);
  const DWORD error = ::GetLastError();
  // The writer of a pipe has gone: its end.
  if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return 0;
  return failure(reason_for(error, type == FILE_TYPE_CHAR));
}

// Once an event ends the run nothing may wait for long: pipes and devices get this long in all,
// from the first write after the event, to take the last bytes; a disk file still takes them all.
constexpr long long end_grace_us = 50'000;
long long end_deadline_us = 0;  // 0: no write since the event

long long now_us();

bool past_the_end_grace() {
  const long long now = now_us();
  if (end_deadline_us == 0) end_deadline_us = now + end_grace_us;
  return now > end_deadline_us;
}

// A short count is passed on as it is: the caller decides what a short write means. After the
// event a write that waits is cancelled within 20 ms; what it did not take is given up.
long real_write(Handle handle, const void* buffer, unsigned long count) {
  HANDLE h = system_handle(handle);
  const DWORD type = type_of(handle, h);
  const bool disk = type == FILE_TYPE_DISK;
  if (pending_signal() != 0 && !disk && past_the_end_grace()) {
    return failure(Reason::would_block);
  }
  DWORD n = 0;
  BOOL ok;
  {
    BlockingCall blocking(!disk);
    ok = ::WriteFile(h, buffer, clamp_count(count), &n, nullptr);
  }
  if (ok) return static_cast<long>(n);
  const DWORD error = ::GetLastError();
  if (error == ERROR_OPERATION_ABORTED) {
    return n > 0 ? static_cast<long>(n) : failure(Reason::would_block);
  }
  return failure(reason_for(error, type == FILE_TYPE_CHAR));
}

int real_close(Handle handle) {
  HANDLE h = system_handle(handle);
  if (h == INVALID_HANDLE_VALUE) return failure(Reason::other);
  console_forget(h);
  if (Slot* slot = slot_of(handle)) *slot = Slot{};
  if (handle >= 0 && handle <= 2) ::SetStdHandle(std_handle_id(handle), nullptr);
  return ::CloseHandle(h) ? 0 : failed();
}

int real_handle_kind(Handle handle, HandleKind* kind) {
  HANDLE h = system_handle(handle);
  const DWORD type = type_of(handle, h);
  switch (type) {
    case FILE_TYPE_DISK: {
      BY_HANDLE_FILE_INFORMATION info;
      if (!::GetFileInformationByHandle(h, &info)) return failed();
      *kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? HandleKind::directory
                                                                      : HandleKind::regular;
      return 0;
    }
    case FILE_TYPE_CHAR:
      *kind = HandleKind::character_device;
      return 0;
    case FILE_TYPE_PIPE:
      *kind = HandleKind::other;
      return 0;
    default:
      if (h == INVALID_HANDLE_VALUE) return failure(Reason::other);
      *kind = HandleKind::other;
      return 0;
  }
}

int real_truncate(Handle handle) {
  HANDLE h = system_handle(handle);
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) return failed();
  return 0;
}

// No room is reserved: the allocation past the end of a file that the system could set is not
// there on every file system (nor under Wine), and the bytes written are the same without it;
// the channels then write a sector at a time.
int real_reserve_space(Handle, long long, long long) {
  return failure(Reason::not_supported);
}

int real_trim_space(Handle) {
  return 0;
}

// The room that this user may still take on the volume the file is on, asked of the directory
// the file was opened in (so that a volume mounted on a folder counts as itself).
int real_free_space(Handle handle, unsigned long long* bytes) {
  const Slot* slot = slot_of(handle);
  std::wstring directory;
  if (slot != nullptr && !slot->name.empty()) {
    directory = slot->name;
  } else {
    // A standard handle: its name as the system has it.
    directory.resize(MAX_PATH);
    for (;;) {
      DWORD n = ::GetFinalPathNameByHandleW(system_handle(handle), directory.data(),
                                            static_cast<DWORD>(directory.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (n == 0) return failed();
      if (n < directory.size()) {
        directory.resize(n);
        break;
      }
      directory.resize(n + 1);
    }
  }
  std::size_t last = directory.find_last_of(L"\\/");
  if (last == std::wstring::npos) return failure(Reason::other);
  directory.resize(last + 1);
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExW(directory.c_str(), &available, nullptr, nullptr)) return failed();
  *bytes = available.QuadPart;
  return 0;
}

// Windows puts no limit of its own on the size of a file; the file system's shows as a full
// disk.
int real_file_size_limit(unsigned long long* bytes) {
  *bytes = ULLONG_MAX;
  return 0;
}

}  // namespace

// ---- Drives.

namespace {

// A name the system gave, without the "\\?\" that a long current directory may carry.
std::wstring usual_form(std::wstring_view name) {
  if (name.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(name.substr(8));
  if (name.starts_with(L"\\\\?\\")) name.remove_prefix(4);
  return std::wstring(name);
}

}  // namespace

// The root is "C:" (the letter upper-cased) or "\\server\share"; the components follow it.
bool drive_of_name(std::wstring_view system_form, Drive* drive) {
  const std::wstring usual = usual_form(system_form);
  const std::wstring_view full = usual;
  std::wstring root;
  std::wstring_view rest;
  if (full.size() >= 2 && full[1] == L':') {
    wchar_t letter = full[0];
    if (letter >= L'a' && letter <= L'z') letter = static_cast<wchar_t>(letter - L'a' + L'A');
    root = std::wstring(1, letter) + L":";
    rest = full.substr(2);
  } else if (full.size() >= 2 && is_separator(full[0]) && is_separator(full[1])) {
    // \\server\share: the two components after the leading separators.
    const std::size_t server_end = full.find_first_of(L"\\/", 2);
    if (server_end == std::wstring_view::npos || server_end == 2) return false;
    std::size_t share_end = full.find_first_of(L"\\/", server_end + 1);
    if (share_end == std::wstring_view::npos) share_end = full.size();
    if (share_end == server_end + 1) return false;
    root = L"\\\\";
    root += full.substr(2, server_end - 2);
    root += L'\\';
    root += full.substr(server_end + 1, share_end - server_end - 1);
    rest = full.substr(share_end);
  } else {
    return false;
  }
  drive->root = to_utf8(root);
  drive->directory.clear();
  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end]))
      ++end;
    if (end > 0) drive->directory.push_back(to_utf8(rest.substr(0, end)));
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
  }
  return true;
}

namespace {

// The test of a drive: its root must answer for its free space. A drive that does not exist,
// or that refuses, is unknown; one that is there but not ready, holds a medium not recognised,
// or fails to read keeps that reason, as the critical error it is.
int test_drive(const std::wstring& root) {
  std::wstring root_directory = root + L"\\";
  ULARGE_INTEGER available;
  if (::GetDiskFreeSpaceExW(root_directory.c_str(), &available, nullptr, nullptr)) return 0;
  const Reason reason = reason_for(::GetLastError());
  switch (reason) {
    case Reason::drive_not_ready:
    case Reason::media_unknown:
    case Reason::device_io:
      return failure(reason);
    default:
      return failure(Reason::unit_unknown);
  }
}

// The current drive is that of the current directory; another drive's current directory is
// what GetFullPathNameW makes of "D:" (the root, unless the drive has one of its own).
int real_find_drive(char letter, Drive* drive) {
  std::wstring full;
  if (letter == 0) {
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return failed();
    full.resize(n);
    n = ::GetCurrentDirectoryW(n, full.data());
    if (n == 0 || n >= full.size()) return failed();
    full.resize(n);
  } else {
    if (letter < 'A' || letter > 'Z') return failure(Reason::unit_unknown);
    const wchar_t name[3] = {static_cast<wchar_t>(letter), L':', 0};
    DWORD n = ::GetFullPathNameW(name, 0, nullptr, nullptr);
    if (n == 0) return failure(Reason::unit_unknown);
    full.resize(n);
    n = ::GetFullPathNameW(name, n, full.data(), nullptr);
    if (n == 0 || n >= full.size()) return failure(Reason::unit_unknown);
    full.resize(n);
  }
  Drive found;
  if (!drive_of_name(full, &found)) return failure(Reason::unit_unknown);
  std::wstring root;
  if (!to_wide(found.root, &root)) return failure(Reason::unit_unknown);
  if (int r = test_drive(root); r < 0) return r;
  *drive = std::move(found);
  return 0;
}

// Every entry, "." and ".." included where the directory has them, as readdir gives them.
int real_list_directory(const char* path, std::vector<std::string>* names) {
  std::wstring wide;
  if (!to_wide(path, &wide)) return failure(Reason::bad_name);
  if (wide.empty() || !is_separator(wide.back())) wide += L'\\';
  wide += L'*';
  const std::wstring pattern = system_name(wide);
  WIN32_FIND_DATAW entry;
  HANDLE find = ::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                                   nullptr, FIND_FIRST_EX_LARGE_FETCH);
  names->clear();
  if (find == INVALID_HANDLE_VALUE) {
    // A directory with no entry at all (an empty root) matches nothing.
    return ::GetLastError() == ERROR_FILE_NOT_FOUND ? 0 : failed();
  }
  do
    names->push_back(to_utf8(entry.cFileName));
  while (::FindNextFileW(find, &entry));
  const DWORD error = ::GetLastError();
  ::FindClose(find);
  return error == ERROR_NO_MORE_FILES ? 0 : failure(reason_for(error));
}

// ---- Identity and claims.

// A handle on no disk file (a console, a pipe, the null device) has an identity that no disk
// file has: volume serial numbers have 32 bits.
constexpr std::uint64_t no_volume = ~std::uint64_t{0};

int real_file_identity(Handle handle, FileIdentity* identity) {
  HANDLE h = system_handle(handle);
  const DWORD type = type_of(handle, h);
  if (h == INVALID_HANDLE_VALUE) return failure(Reason::other);
  if (type != FILE_TYPE_DISK) {
    *identity = FileIdentity{no_volume, type};
    return 0;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return failed();
  *identity = FileIdentity{info.dwVolumeSerialNumber,
                           (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return 0;
}

// The open made the claim, by its share mode.
int real_lock_file(Handle, bool) {
  return 0;
}

// ---- Waiting and time.

// A pipe is readable when it holds bytes or its writer has gone (its end can be read); it is
// looked at again every few milliseconds, the event of a console close seen between two looks.
int wait_on_pipe(HANDLE h, int timeout_ms) {
  const long long start = now_us();
  DWORD pause = 1;
  for (;;) {
    if (pending_signal() != 0) return failure(Reason::interrupted);
    DWORD available = 0;
    if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) {
      return ::GetLastError() == ERROR_BROKEN_PIPE ? 1 : failed();
    }
    if (available > 0) return 1;
    const long long waited_ms = (now_us() - start) / 1000;
    if (timeout_ms >= 0 && waited_ms >= timeout_ms) return 0;
    DWORD sleep = pause;
    if (timeout_ms >= 0) sleep = std::min<DWORD>(sleep, static_cast<DWORD>(timeout_ms - waited_ms));
    if (HANDLE noted = noted_event()) {
      ::WaitForSingleObject(noted, sleep);
    } else {
      ::Sleep(sleep);
    }
    pause = std::min<DWORD>(pause * 2, 10);
  }
}

int real_wait_readable(Handle handle, int timeout_ms) {
  HANDLE h = system_handle(handle);
  if (reads_key_records(h)) return console_wait_readable(h, timeout_ms);
  if (pending_signal() != 0) return failure(Reason::interrupted);
  if (type_of(handle, h) == FILE_TYPE_PIPE) return wait_on_pipe(h, timeout_ms);
  return 1;  // a file, or a device that gives what it has
}

long long now_us() {
  static const long long frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER counter;
  ::QueryPerformanceCounter(&counter);
  const long long c = counter.QuadPart;
  return c / frequency * 1'000'000 + c % frequency * 1'000'000 / frequency;
}

constexpr Calls real_table{
    .open_file = real_open,
    .test_access = real_test_access,
    .read_file = real_read,
    .write_file = real_write,
    .close_file = real_close,
    .handle_kind = real_handle_kind,
    .truncate_file = real_truncate,
    .reserve_space = real_reserve_space,
    .trim_space = real_trim_space,
    .free_space = real_free_space,
    .file_size_limit = real_file_size_limit,
    .find_drive = real_find_drive,
    .list_directory = real_list_directory,
    .file_identity = real_file_identity,
    .lock_file = real_lock_file,
    .is_terminal = console_is_terminal,
    .get_modes = console_get_modes,
    .set_modes = console_set_modes,
    .start_screen = console_start_screen,
    .end_screen = console_end_screen,
    .window_size = console_window_size,
    .discard_input = console_discard_input,
    .wait_readable = real_wait_readable,
    .open_controlling_terminal = console_open_controlling_terminal,
    .clock_us = now_us,
};

Calls current = real_table;

}  // namespace
}  // namespace windows

Calls& calls() {
  return windows::current;
}
const Calls& real_calls() {
  return windows::real_table;
}
void use_calls(const Calls& replacement) {
  windows::current = replacement;
}
void restore_real_calls() {
  windows::current = windows::real_table;
}

// A process started without one of its standard handles (from a program with no console, or
// with it closed) gets the null device in its place.
namespace {

// Whether the standard handle `h` stands for something. A handle that another system's closed
// descriptor left behind (Wine gives one of a disk file's type) refuses every transfer: a
// transfer of no bytes, which changes nothing on a disk file, tells.
bool standard_handle_usable(Handle handle, HANDLE h) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  ::SetLastError(NO_ERROR);
  const DWORD type = ::GetFileType(h);
  if (type == FILE_TYPE_UNKNOWN) return ::GetLastError() == NO_ERROR;
  if (type != FILE_TYPE_DISK) return true;
  char none = 0;
  DWORD n = 0;
  const BOOL ok =
      handle == 0 ? ::ReadFile(h, &none, 0, &n, nullptr) : ::WriteFile(h, &none, 0, &n, nullptr);
  return ok || ::GetLastError() != ERROR_INVALID_HANDLE;
}

}  // namespace

void open_missing_standard_descriptors() {
  for (Handle handle = 0; handle <= 2; ++handle) {
    HANDLE h = ::GetStdHandle(windows::std_handle_id(handle));
    if (standard_handle_usable(handle, h)) continue;
    HANDLE null_device =
        ::CreateFileW(L"NUL", handle == 0 ? GENERIC_READ : GENERIC_WRITE,
                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (null_device != INVALID_HANDLE_VALUE) {
      ::SetStdHandle(windows::std_handle_id(handle), null_device);
    }
  }
}

}  // namespace reframe::platform
