// The command line as Windows hands it over: one text, which the program splits itself. The
// words are CommandLineToArgvW's; the tail is the text after the words it skips, as typed.
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_windows.h"

// After <windows.h>, which it needs.
#include <shellapi.h>

namespace reframe::platform {
namespace windows {
namespace {

bool is_blank(wchar_t c) {
  return c == L' ' || c == L'\t';
}

}  // namespace

std::size_t end_of_program_name(std::wstring_view line) {
  if (!line.empty() && line[0] == L'"') {
    std::size_t close = line.find(L'"', 1);
    return close == std::wstring_view::npos ? line.size() : close + 1;
  }
  std::size_t i = 0;
  while (i < line.size() && line[i] != 0 && !is_blank(line[i]))
    ++i;
  return i;
}

// A quote that an even number of backslashes comes before opens or closes a quoted part; of a
// run of quotes, every third is a quote in the word. Only a blank outside a quoted part ends it.
std::size_t end_of_word(std::wstring_view line, std::size_t from) {
  std::size_t i = from;
  while (i < line.size() && is_blank(line[i]))
    ++i;
  int backslashes = 0;
  int quotes = 0;
  while (i < line.size()) {
    const wchar_t c = line[i];
    if (is_blank(c) && quotes == 0) break;
    ++i;
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      if (backslashes % 2 == 0) ++quotes;
      while (i < line.size() && line[i] == L'"') {
        ++quotes;
        ++i;
      }
      quotes %= 3;
      if (quotes == 2) quotes = 0;
    }
    backslashes = 0;
  }
  return i;
}

std::wstring tail_of(std::wstring_view line, int first) {
  std::size_t at = end_of_program_name(line);
  for (int word = 1; word < first; ++word)
    at = end_of_word(line, at);
  // cmd.exe leaves the blank that stood before a redirection ("reframe SHOP >log" hands over
  // "reframe SHOP "); no name ends in one.
  std::size_t end = line.find_last_not_of(L' ');
  end = end == std::wstring_view::npos || end < at ? at : end + 1;
  return std::wstring(line.substr(at, end - at));
}

}  // namespace windows

std::vector<std::string> command_words(int argc, char** argv) {
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> utf8;
  utf8.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i)
    utf8.push_back(windows::to_utf8(words[i]));
  ::LocalFree(words);
  return utf8;
}

// Two blanks before a name and a name in quotes reach the program as typed.
std::string command_tail(int, char**, int first) {
  return windows::to_utf8(windows::tail_of(::GetCommandLineW(), first));
}

}  // namespace reframe::platform
