// Standard output as the console's byte stream when it is redirected: buffered, with the column
// that the line-fit rule reads.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "text/scan.h"

namespace reframe {

/// Redirected output is sent before every wait for input and at every end, so the buffer only
/// decides how often a long run writes: a large one makes the writes few. It is sent once it
/// holds this many bytes or more.
inline constexpr std::size_t stream_buffer_size = 64 * 1024;

struct OutputStream {
  // The bytes not yet handed to standard output: `used` of them. The buffer is sent as soon as
  // it holds stream_buffer_size bytes, so it seldom needs more room than twice that.
  std::unique_ptr<char[]> bytes;
  std::size_t used = 0;
  std::size_t capacity = 0;
  int column = 1;  // 1 after a line end, then one more for each printable byte
};

/// Makes room for `n` more bytes.
void stream_reserve(OutputStream& stream, std::size_t n);

/// Adds the bytes as they are; the callers send the buffer when it is full.
inline void stream_append(OutputStream& stream, const char* bytes, std::size_t n) {
  if (n == 0) return;
  if (stream.capacity - stream.used < n) stream_reserve(stream, n);
  copy_bytes(stream.bytes.get() + stream.used, bytes, n);
  stream.used += n;
}

/// Adds one byte: 10 and 13 both become 13 10. Writes out when the buffer is full.
void stream_put(OutputStream& stream, unsigned char byte);
/// Adds the bytes as stream_put adds each of them, a run between line ends at a time.
void stream_write(OutputStream& stream, std::string_view bytes);
/// Hands every pending byte to standard output.
void stream_flush(OutputStream& stream);
/// Adds bytes none of which is below 32, as stream_write adds them: they only move the column.
inline void stream_write_plain(OutputStream& stream, std::string_view bytes) {
  if (bytes.empty()) return;
  stream_append(stream, bytes.data(), bytes.size());
  stream.column += static_cast<int>(bytes.size());
  if (stream.used >= stream_buffer_size) stream_flush(stream);
}
/// Adds a line end, as stream_put adds 13.
inline void stream_end_line(OutputStream& stream) {
  stream_append(stream, "\r\n", 2);
  stream.column = 1;
  if (stream.used >= stream_buffer_size) stream_flush(stream);
}
/// stream_write_plain, then stream_end_line, in one step.
inline void stream_write_plain_line(OutputStream& stream, std::string_view bytes) {
  std::size_t n = bytes.size();
  if (stream.capacity - stream.used < n + 2) stream_reserve(stream, n + 2);
  char* to = stream.bytes.get() + stream.used;
  copy_bytes(to, bytes.data(), n);
  to[n] = '\r';
  to[n + 1] = '\n';
  stream.used += n + 2;
  stream.column = 1;
  if (stream.used >= stream_buffer_size) stream_flush(stream);
}
/// Writes all of `bytes` to `fd`, as far as the system takes them; a failure is ignored.
void write_ignoring_failure(int fd, std::string_view bytes);

}  // namespace reframe
