// The access test on Windows. An existing file is opened as the run opens it, with the same
// access and share mode but never created (OPEN_EXISTING), and closed at once: an open that
// writes nothing changes nothing, and it meets the rights, the read-only attribute and the share
// modes of other programs (the run's own handle on the source among them) just as the run's
// open would. A missing file is judged by its folder: the folder must exist, and its access list
// must let the user add a file to it.
//
// Not seen: a full disk or folder; the integrity level of the folder; a file the run creates
// that a link or another program puts in place meanwhile. The handle that the check looks at a
// file through must take no access to its data, or this open would meet that handle's share mode
// as another program's.
#include "platform/access_windows.h"

#include <windows.h>

#include <string>
#include <vector>

namespace reframe::platform {
namespace {

// The reasons of the errors these calls give. (This is to be the table's one map of Windows'
// errors onto reasons once the form has one that this file can call.)
Reason reason_for_error(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
      return Reason::file_not_found;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DIRECTORY:
      return Reason::path_not_found;
    case ERROR_TOO_MANY_OPEN_FILES:
      return Reason::too_many_files;
    case ERROR_ACCESS_DENIED:
      return Reason::access_denied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return Reason::sharing_violation;
    case ERROR_CANNOT_MAKE:
      return Reason::no_directory_entry;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return Reason::disk_full;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return Reason::bad_name;
    case ERROR_WRITE_PROTECT:
      return Reason::write_protected;
    case ERROR_BAD_UNIT:
    case ERROR_INVALID_DRIVE:
      return Reason::unit_unknown;
    case ERROR_NOT_READY:
      return Reason::drive_not_ready;
    case ERROR_WRONG_DISK:
      return Reason::media_unknown;
    case ERROR_WRITE_FAULT:
      return Reason::write_fault;
    case ERROR_OUT_OF_PAPER:
      return Reason::out_of_paper;
    default:
      return Reason::other;
  }
}

int failed() {
  return failure(reason_for_error(GetLastError()));
}

// The name in UTF-16, with "\" between its components; empty for bytes that are no UTF-8.
std::wstring wide(const char* path) {
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (n <= 0) return {};
  std::wstring name(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, name.data(), n);
  name.resize(static_cast<std::size_t>(n - 1));
  for (wchar_t& c : name) {
    if (c == L'/') c = L'\\';
  }
  return name;
}

// The folder that holds the name's last component; a root keeps its "\".
std::wstring folder_of(const std::wstring& name) {
  std::size_t slash = name.find_last_of(L'\\');
  if (slash == std::wstring::npos) return L".";
  std::size_t colon = name.find(L':');
  bool root = slash == 0 || (colon != std::wstring::npos && slash == colon + 1);
  return name.substr(0, root ? slash + 1 : slash);
}

// Whether the user's token may add a file to the folder, by its access list. Where the list
// cannot be had (a file system without one), nothing stands in the way.
bool may_add_file(const std::wstring& folder) {
  const SECURITY_INFORMATION parts =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  GetFileSecurityW(folder.c_str(), parts, nullptr, 0, &size);
  if (size == 0) return true;
  std::vector<unsigned char> descriptor(size);
  if (!GetFileSecurityW(folder.c_str(), parts, descriptor.data(), size, &size)) return true;

  HANDLE process = nullptr;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process)) {
    return true;
  }
  bool duplicated = DuplicateToken(process, SecurityImpersonation, &token) != 0;
  CloseHandle(process);
  if (!duplicated) return true;
  GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                          FILE_ALL_ACCESS};
  DWORD wanted = FILE_ADD_FILE;
  MapGenericMask(&wanted, &mapping);
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = TRUE;
  BOOL checked = AccessCheck(descriptor.data(), token, wanted, &mapping, &privileges,
                             &privileges_size, &granted, &allowed);
  CloseHandle(token);
  return !checked || allowed != 0;
}

}  // namespace

int windows_test_access(const char* path, OpenMode mode) {
  std::wstring name = wide(path);
  if (name.empty()) return failure(Reason::bad_name);
  if (mode == OpenMode::look) {
    return GetFileAttributesW(name.c_str()) == INVALID_FILE_ATTRIBUTES ? failed() : 0;
  }
  // The run's claims: a reader lets others read alone, a writer too.
  DWORD access = mode == OpenMode::write ? GENERIC_WRITE : GENERIC_READ;
  HANDLE handle = CreateFileW(name.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle != INVALID_HANDLE_VALUE) {
    CloseHandle(handle);
    return 0;
  }
  DWORD error = GetLastError();
  if (error != ERROR_FILE_NOT_FOUND || mode != OpenMode::write) {
    return failure(reason_for_error(error));
  }
  // A missing file is made in its folder.
  std::wstring folder = folder_of(name);
  DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failed();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure(Reason::path_not_found);
  return may_add_file(folder) ? 0 : failure(Reason::access_denied);
}

}  // namespace reframe::platform
