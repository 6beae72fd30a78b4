#include "console/stream.h"

#include "platform/platform.h"
#include "text/scan.h"

namespace reframe {
namespace {

// Redirected output is sent before every wait for input and at every end, so the buffer only
// decides how often a long run writes: a large one makes the writes few.
constexpr std::size_t buffer_size = 64 * 1024;

// The bytes that act on a screen instead of showing a glyph; they do not advance the column.
bool is_control(unsigned char b) {
  return b == 7 || (b >= 9 && b <= 13) || (b >= 28 && b <= 31);
}

}  // namespace

void stream_put(OutputStream& stream, unsigned char byte) {
  if (byte == 10 || byte == 13) {
    stream.pending += "\r\n";
    stream.column = 1;
  } else {
    stream.pending += static_cast<char>(byte);
    if (!is_control(byte)) ++stream.column;
  }
  if (stream.pending.size() >= buffer_size) stream_flush(stream);
}

void stream_write(OutputStream& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    // Bytes 32 and up are all printable; below them, 10 and 13 end the run.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t run = 0;
    int printable = 0;
    for (;;) {
      std::size_t plain = run_from_32(p + run, bytes.size() - run);
      run += plain;
      printable += static_cast<int>(plain);
      if (run == bytes.size() || p[run] == 10 || p[run] == 13) break;
      if (!is_control(p[run])) ++printable;
      ++run;
    }
    stream.pending.append(bytes.data(), run);
    stream.column += printable;
    if (run < bytes.size()) {
      stream.pending += "\r\n";
      stream.column = 1;
      ++run;
    }
    bytes.remove_prefix(run);
    if (stream.pending.size() >= buffer_size) stream_flush(stream);
  }
}

void stream_flush(OutputStream& stream) {
  write_ignoring_failure(1, stream.pending);
  stream.pending.clear();
}

// A reader that has gone away, a full disk: the output is lost, the run goes on.
void write_ignoring_failure(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    long n = platform::calls().write_file(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace reframe
