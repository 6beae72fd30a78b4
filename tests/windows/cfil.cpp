// cfil.exe: a stand-in for the conversion utility that update_.bat runs, for the test of the
// script under cmd.exe. Each call appends one line to cfil.log in the current directory: its
// arguments as the C runtime splits the command line, each in square brackets, then LF.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string bytes(size > 0 ? static_cast<std::size_t>(size) : 1, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
  bytes.pop_back();
  return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i)
    line += "[" + utf8(argv[i]) + "]";
  line += "\n";
  std::FILE* log = _wfopen(L"cfil.log", L"ab");
  if (log == nullptr) return 1;
  bool written = std::fwrite(line.data(), 1, line.size(), log) == line.size();
  return std::fclose(log) == 0 && written ? 0 : 1;
}
