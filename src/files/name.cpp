#include "files/name.h"

#include <string_view>
#include <vector>

#include "errors/raise.h"
#include "files/reasons.h"
#include "platform/platform.h"

namespace reframe {
namespace {

struct Component {
  std::string bytes;
  bool from_name = false;  // checked, and matched against its directory's entries
  bool wildcard = false;
};

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool is_forbidden(unsigned char c) {
  return c < 0x20 ||
         std::string_view("\"+,:;<=>[]|").find(static_cast<char>(c)) != std::string_view::npos;
}

// At most eight bytes, then at most one "." and an extension. A ninth byte met before any "."
// gets an implied "." in front of it, so a "." after the eighth byte is a second one. Bytes of
// an extension past its third would be dropped unseen; they are checked all the same.
void check_component(std::string_view c, bool* wildcard) {
  if (c.front() == '.') raise_error(err::bad_file_name);  // "..." or a leading dot
  bool dotted = false;
  for (std::size_t i = 0; i < c.size(); ++i) {
    auto b = static_cast<unsigned char>(c[i]);
    if (is_forbidden(b)) raise_error(err::bad_file_name);
    if (b == '*' || b == '?') *wildcard = true;
    if (b == '.') {
      if (dotted || i > 8) raise_error(err::bad_file_name);
      dotted = true;
    }
  }
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// The entry `wanted` stands for: itself when it exists, else the first entry in byte order that
// equals it ignoring ASCII case, else `wanted` as formed (a file still to be created).
const std::string& matching_entry(const std::vector<std::string>& entries,
                                  const std::string& wanted) {
  const std::string* best = nullptr;
  for (const std::string& e : entries) {
    if (e == wanted) return e;
    if (equal_ignoring_case(e, wanted) && (best == nullptr || e < *best)) best = &e;
  }
  return best != nullptr ? *best : wanted;
}

}  // namespace

NormalName normalise_file_name(const Text& name) {
  std::string_view rest = name.view();
  // A name whose second byte is ':' is on the drive its first byte names, else on the current
  // drive.
  char letter = 0;
  if (rest.size() >= 2 && rest[1] == ':') {
    letter = rest[0] >= 'a' && rest[0] <= 'z' ? static_cast<char>(rest[0] - 'a' + 'A') : rest[0];
    rest.remove_prefix(2);
  }
  const bool relative = rest.empty() || !is_separator(rest.front());

  // The drive's current directory is taken as it is: it is no name of this program's making,
  // and folders such as ~/.config must not make every run fail. An absolute name needs only the
  // drive: one whose current directory cannot be had still takes it.
  platform::Drive drive;
  if (int r = platform::calls().find_drive(letter, &drive); r < 0) {
    if (int critical = files_detail::critical_error(platform::reason_of(r))) raise_error(critical);
    if (relative || letter != 0) raise_error(err::device_unavailable);
    drive = platform::Drive{};
  }
  std::vector<Component> parts;
  if (relative) {
    for (std::string& c : drive.directory)
      parts.push_back({std::move(c)});
  }

  while (!rest.empty()) {
    std::size_t end = 0;
    while (end < rest.size() && !is_separator(rest[end]))
      ++end;
    std::string_view c = rest.substr(0, end);
    rest.remove_prefix(end < rest.size() ? end + 1 : end);
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (parts.empty()) raise_error(err::bad_file_name);
      parts.pop_back();
      continue;
    }
    Component part{std::string(c), true};
    check_component(c, &part.wildcard);
    parts.push_back(std::move(part));
  }

  NormalName result;
  result.wildcard = !parts.empty() && parts.back().wildcard;
  std::size_t length = drive.root.size() + (parts.empty() ? 1 : 0);
  for (const Component& p : parts)
    length += 1 + p.bytes.size();
  if (length > longest_normal_name) raise_error(err::bad_file_name);

  // Matching keeps every length, so the limit above holds for the result.
  result.path = drive.root;
  result.path.reserve(length);
  std::vector<std::string> entries;
  for (const Component& p : parts) {
    const std::string* real = &p.bytes;
    if (p.from_name && !result.directory_missing) {
      const bool at_root = result.path.size() == drive.root.size();
      int r = platform::calls().list_directory(
          at_root ? (drive.root + "/").c_str() : result.path.c_str(), &entries);
      if (r < 0 && (platform::reason_of(r) == platform::Reason::file_not_found ||
                    platform::reason_of(r) == platform::Reason::path_not_found)) {
        result.directory_missing = true;
      }
      if (r == 0) real = &matching_entry(entries, p.bytes);
    }
    result.path += '/';
    result.path += *real;
  }
  if (parts.empty()) result.path.push_back('/');
  return result;
}

}  // namespace reframe
