#include "console/stream.h"

#include "platform/platform.h"

namespace reframe {
namespace {

// Large enough that a row of dots or a screenful of echoed lines leaves in one write.
constexpr std::size_t buffer_size = 4096;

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
