// holder.exe FILE: another Windows program that holds FILE open and shares it with nobody, for
// the tests of what reframe.exe does with a file it may not have. It opens the file for reading
// with no share mode at all, writes "held" and a line end on standard output (or "refused" and
// ends with status 1), and keeps the file until its standard input ends.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: holder FILE\n", stderr);
    return 2;
  }
  HANDLE file =
      CreateFileW(argv[1], GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE) {
    WriteFile(out, "refused\n", 8, &written, nullptr);
    return 1;
  }
  WriteFile(out, "held\n", 5, &written, nullptr);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char byte = 0;
  DWORD got = 0;
  while (ReadFile(in, &byte, 1, &got, nullptr) && got == 1) {
  }
  CloseHandle(file);
  return 0;
}
