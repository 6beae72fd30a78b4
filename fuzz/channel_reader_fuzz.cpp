// The channel reader over arbitrary bytes, as a disk file and as a pipe. Its lines and its line
// ends must equal those of the splitter of fuzz/line_rules.h; `at_end` must be -1 exactly when
// `read_line` raises error 62; and the lines written back, each followed by CR LF, must be the
// bytes of the new file and read again as the splitter reads those bytes (the same lines, when
// the CR rule reads them and no line ends in an LF).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/raise.h"
#include "files/channel.h"
#include "fuzz/line_rules.h"
#include "fuzz/memory_platform.h"
#include "tests/support/error_of.h"
#include "text/text.h"

namespace reframe::fuzzing {
namespace {

using reframe::testing::error_of;

constexpr char lf = '\n';

void close_everything() {
  for (int i = 0; i < 256 && any_channel_open(); ++i)
    error_of([] { close_all(); });
}

void open_input(const char* name, LineEnds ends) {
  check(error_of([&] { open_channel(Text("i"), 1, Text(name), -1); }) == 0, "input opens");
  check(line_ends(1) == ends, "the line ends are judged as the splitter judges them");
}

// The memory files seen as a pipe: a pipe's line ends come from its first read alone.
int (*memory_kind)(int, platform::HandleKind*) = nullptr;
int as_pipe(int fd, platform::HandleKind* kind) {
  int r = memory_kind(fd, kind);
  *kind = platform::HandleKind::other;
  return r;
}

// Reads while at_end says a line is there; then at_end stays -1 and read_line raises 62.
std::vector<std::string> read_by_at_end(const Split& expected) {
  std::vector<std::string> lines;
  while (at_end(1) == 0) {
    if (expected.too_long && lines.size() == expected.lines.size()) {
      check(error_of([] { read_line(1); }) == err::illegal_function_call,
            "a line longer than 32,766 bytes raises error 5");
      return lines;
    }
    std::string line;
    int error = error_of([&] { line = std::string(read_line(1).view()); });
    check(error == 0, "read_line succeeds when at_end is 0");
    lines.push_back(std::move(line));
  }
  check(error_of([] { read_line(1); }) == err::input_past_end, "at_end -1, then error 62");
  check(at_end(1) == -1, "at_end stays -1 at the end");
  return lines;
}

// Reads until read_line raises 62, asking at_end nothing before; then at_end must say -1.
std::vector<std::string> read_until_error(const Split& expected) {
  std::vector<std::string> lines;
  for (;;) {
    std::string line;
    int error = error_of([&] { line = std::string(read_line(1).view()); });
    if (error == err::input_past_end) break;
    if (expected.too_long && lines.size() == expected.lines.size()) {
      check(error == err::illegal_function_call, "a line longer than 32,766 bytes raises 5");
      return lines;
    }
    check(error == 0, "read_line raises nothing but 62 and 5");
    lines.push_back(std::move(line));
  }
  check(at_end(1) == -1, "error 62, and at_end is -1");
  return lines;
}

bool ends_in_lf(const std::string& line) {
  return !line.empty() && line.back() == lf;
}

}  // namespace
}  // namespace reframe::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace reframe;
  using namespace reframe::fuzzing;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Split expected = split_lines(bytes);

  reset_run_state();
  MemoryPlatform platform;
  platform.files()["SOURCE.TXT"] = std::string(bytes);

  // Whole blocks, as a disk file gives them, then short reads that cut the input anywhere.
  open_input("SOURCE.TXT", expected.ends);
  std::vector<std::string> lines = read_by_at_end(expected);
  close_everything();
  check(lines == expected.lines, "the lines equal the splitter's");

  // A disk file is judged by its first 512 bytes however the reads split them.
  const unsigned long most = 1 + size % 13;
  platform.limit_reads(most);
  open_input("SOURCE.TXT", expected.ends);
  check(read_until_error(expected) == expected.lines, "short reads give the same lines");
  close_everything();

  memory_kind = platform.fake.forward.handle_kind;
  platform.fake.forward.handle_kind = as_pipe;
  Split piped = split_lines(bytes, most);
  open_input("SOURCE.TXT", piped.ends);
  check(read_until_error(piped) == piped.lines, "a pipe's lines follow its first read");
  close_everything();
  platform.fake.forward.handle_kind = memory_kind;
  platform.limit_reads(0);
  if (expected.too_long) return 0;

  check(error_of([] { open_channel(Text("o"), 2, Text("BACK.TXT"), -1); }) == 0, "output opens");
  std::string written;
  for (const std::string& line : lines) {
    check(error_of([&] { write_line(2, Text(line)); }) == 0, "write_line succeeds");
    written += line + "\r\n";
  }
  check(error_of([] { close_all(); }) == 0, "the output closes");
  check(platform.files()["BACK.TXT"] == written, "the file holds each line and CR LF");

  Split back = split_lines(written);
  open_input("BACK.TXT", back.ends);
  std::vector<std::string> again = read_by_at_end(back);
  close_everything();
  check(again == back.lines, "the written lines read back as split");
  // Read back with the CR rule, lines come back as they were unless one ends in an LF (the CR
  // after it then stays in the line). A line holding an LF among the first 512 bytes may give the
  // new file the LF rule, which splits it there.
  bool none_ends_in_lf = true;
  for (const std::string& line : lines)
    none_ends_in_lf = none_ends_in_lf && !ends_in_lf(line);
  if (back.ends == LineEnds::crlf && none_ends_in_lf) {
    check(again == lines, "the lines read back unchanged");
  }
  check(platform.open_handles() == 0, "every handle is closed");
  return 0;
}
