// The access test's view of a folder on Windows: whether the user may add a file to it, by
// its access list.
//
// Not seen: a full disk or folder; the integrity level of the folder; a file that a link or
// another program puts in place meanwhile.
#include <string>
#include <vector>

#include "platform/platform_windows.h"

namespace reframe::platform::windows {
namespace {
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
bool may_add_to(const std::wstring& folder) {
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

int may_add_file(const std::wstring& name) {
  std::wstring folder = folder_of(name);
  DWORD attributes = ::GetFileAttributesW(folder.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return failed();
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return failure(Reason::path_not_found);
  return may_add_to(folder) ? 0 : failure(Reason::access_denied);
}

}  // namespace reframe::platform::windows
