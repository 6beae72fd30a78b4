#include "console/stream.h"

#include "platform/platform.h"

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
    std::size_t run = 0;
    int printable = 0;
    for (; run < bytes.size(); ++run) {
      auto b = static_cast<unsigned char>(bytes[run]);
      if (b >= 32) {
        ++printable;
      } else if (b == 10 || b == 13) {
        break;
      } else if (!is_control(b)) {
        ++printable;
      }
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
