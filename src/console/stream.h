// Standard output as the console's byte stream when it is redirected: buffered, with the column
// that the line-fit rule reads.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>

#include "console/glyphs.h"
#include "text/scan.h"

namespace reframe {

/// Redirected output is sent before every wait for input and at every end, so the buffer only
/// decides how often a long run writes: a large one makes the writes few. It is sent once it
/// holds this many bytes or more.
inline constexpr std::size_t stream_buffer_size = 64 * 1024;

struct OutputStream {
  // The bytes not yet handed to standard output: `used` of them. The buffer is sent as soon as
  // it holds stream_buffer_size bytes, and it is made twice that size with its first bytes, so
  // between two calls it always has room for stream_buffer_size more.
  std::unique_ptr<char[]> bytes;
  std::size_t used = 0;
  std::size_t capacity = 0;
  int column = 1;  // 1 after a line end, then one more for each printable byte
  // A terminal that standard output is on though it cannot be driven: the source's bytes would
  // act on it (set its title, switch its screen), so each byte that is neither printable ASCII
  // nor CR, LF, BEL or tab goes out as its glyph in `glyphs`, as on the screen.
  bool as_glyphs = false;
  GlyphSet glyphs = GlyphSet::ascii;
};

/// True once the buffer is allocated: from then on the stream has room for stream_buffer_size
/// more bytes at every call, so the writes *_in_room below need no check of their own.
inline bool stream_has_buffer(const OutputStream& stream) {
  return stream.capacity != 0;
}

/// Makes room for `n` more bytes.
void stream_reserve(OutputStream& stream, std::size_t n);

/// Adds the bytes as they are; the callers send the buffer when it is full.
inline void stream_append(OutputStream& stream, const char* bytes, std::size_t n) {
  if (n == 0) return;
  if (stream.capacity - stream.used < n) stream_reserve(stream, n);
  std::memcpy(stream.bytes.get() + stream.used, bytes, n);
  stream.used += n;
}

/// Adds one byte: 10 and 13 both become 13 10. Writes out when the buffer is full.
void stream_put(OutputStream& stream, unsigned char byte);
/// Adds the bytes as stream_put adds each of them, a run between line ends at a time.
void stream_write(OutputStream& stream, std::string_view bytes);
/// Hands every pending byte to standard output, as glyphs when the stream says so. Never inlined:
/// the writes that call it when the buffer is full are left with nothing to save for so rare a
/// call.
[[gnu::noinline]] void stream_flush(OutputStream& stream);
/// stream_write_plain for a stream that has room (stream_has_buffer) and fewer than
/// stream_buffer_size bytes.
inline void stream_write_plain_in_room(OutputStream& stream, std::string_view bytes) {
  std::memcpy(stream.bytes.get() + stream.used, bytes.data(), bytes.size());
  stream.used += bytes.size();
  stream.column += static_cast<int>(bytes.size());
  if (stream.used >= stream_buffer_size) stream_flush(stream);
}
/// Adds bytes none of which is below 32, as stream_write adds them: they only move the column.
inline void stream_write_plain(OutputStream& stream, std::string_view bytes) {
  if (bytes.empty()) return;
  if (stream.capacity - stream.used < bytes.size()) stream_reserve(stream, bytes.size());
  stream_write_plain_in_room(stream, bytes);
}
/// Adds a line end, as stream_put adds 13.
inline void stream_end_line(OutputStream& stream) {
  stream_append(stream, "\r\n", 2);
  stream.column = 1;
  if (stream.used >= stream_buffer_size) stream_flush(stream);
}
/// stream_write_plain_line for a stream that has room (stream_has_buffer), stands at column 1 and
/// is given fewer than stream_buffer_size bytes.
inline void stream_write_plain_line_in_room(OutputStream& stream, std::string_view bytes) {
  std::size_t n = bytes.size();
  char* to = stream.bytes.get() + stream.used;
  std::size_t used = stream.used + n + 2;
  // The line end goes in first, so that the copy of the line is the last step: nothing is kept
  // across it but on the rare call that sends the buffer.
  std::memcpy(to + n, "\r\n", 2);
  stream.used = used;
  if (used >= stream_buffer_size) {
    std::memcpy(to, bytes.data(), n);
    stream_flush(stream);
    return;
  }
  std::memcpy(to, bytes.data(), n);
}
/// stream_write_plain, then stream_end_line, in one step: the buffer is sent only after the line
/// end is in.
inline void stream_write_plain_line(OutputStream& stream, std::string_view bytes) {
  if (stream.capacity - stream.used < bytes.size() + 2) stream_reserve(stream, bytes.size() + 2);
  stream.column = 1;
  stream_write_plain_line_in_room(stream, bytes);
}
/// Writes all of `bytes` to `fd`; false when the descriptor refuses them, and then what went
/// before stays written. The stream and the console's reports ignore a refusal: a reader that has
/// gone away or a full disk loses the output, and the run goes on.
bool write_all(int fd, std::string_view bytes);

}  // namespace reframe
