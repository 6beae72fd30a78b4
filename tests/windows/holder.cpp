// holder.exe: another Windows program for the tests of what reframe.exe shares with others.
//
//   holder FILE             holds FILE open for reading with no share mode at all: writes "held"
//                           and a line end on standard output (or "refused N", N the system's
//                           error, and ends with status 1), and keeps the file until its standard
//                           input ends
//   holder --try HOW FILE   opens FILE once with HOW (read, write or delete) and every share mode,
//                           and writes "opened", or "refused N", and a line end
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

void say(const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written,
            nullptr);
}

std::string refused() {
  return "refused " + std::to_string(GetLastError()) + "\n";
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 4 && std::wcscmp(argv[1], L"--try") == 0) {
    DWORD access = std::wcscmp(argv[2], L"read") == 0    ? GENERIC_READ
                   : std::wcscmp(argv[2], L"write") == 0 ? GENERIC_WRITE
                                                         : DELETE;
    HANDLE file =
        CreateFileW(argv[3], access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      say(refused());
      return 0;
    }
    CloseHandle(file);
    say("opened\n");
    return 0;
  }
  if (argc != 2) {
    std::fputs("usage: holder FILE | holder --try read|write|delete FILE\n", stderr);
    return 2;
  }
  HANDLE file =
      CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    say(refused());
    return 1;
  }
  say("held\n");
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(in, &byte, 1, &got, nullptr) && got == 1) {
  }
  CloseHandle(file);
  return 0;
}
