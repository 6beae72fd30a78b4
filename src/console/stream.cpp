#include "console/stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "platform/platform.h"
#include "text/scan.h"

namespace reframe {
namespace {

// The bytes that act on a screen instead of showing a glyph; they do not advance the column.
bool is_control(unsigned char b) {
  return b == 7 || (b >= 9 && b <= 13) || (b >= 28 && b <= 31);
}

// The bytes that go to a plain terminal as they are: what the stream's own line ends, tabs and
// beeps are made of, and printable ASCII.
bool shown_as_it_is(unsigned char b) {
  return (b >= 32 && b < 127) || b == 7 || b == 9 || b == 10 || b == 13;
}

// The bytes in `glyphs`, through a buffer of fixed size, so that the ends of the program can send
// the stream without allocating.
void write_as_glyphs(int fd, std::string_view bytes, GlyphSet glyphs) {
  char out[4096];
  std::size_t used = 0;
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    std::string_view shown = shown_as_it_is(b) ? std::string_view(&c, 1) : glyph(glyphs, b);
    if (sizeof out - used < shown.size()) {
      write_all(fd, std::string_view(out, used));
      used = 0;
    }
    std::memcpy(out + used, shown.data(), shown.size());
    used += shown.size();
  }
  write_all(fd, std::string_view(out, used));
}

}  // namespace

void stream_reserve(OutputStream& stream, std::size_t n) {
  std::size_t wanted = std::max(stream.used + n, 2 * stream_buffer_size);
  if (wanted <= stream.capacity) return;
  std::unique_ptr<char[]> bytes(new char[wanted]);
  if (stream.used > 0) std::memcpy(bytes.get(), stream.bytes.get(), stream.used);
  stream.bytes = std::move(bytes);
  stream.capacity = wanted;
}

void stream_put(OutputStream& stream, unsigned char byte) {
  if (byte == 10 || byte == 13) {
    stream_end_line(stream);
    return;
  }
  char b = static_cast<char>(byte);
  stream_append(stream, &b, 1);
  if (!is_control(byte)) ++stream.column;
  if (stream.used >= stream_buffer_size) stream_flush(stream);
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
    stream_append(stream, bytes.data(), run);
    stream.column += printable;
    if (run < bytes.size()) {
      stream_append(stream, "\r\n", 2);
      stream.column = 1;
      ++run;
    }
    bytes.remove_prefix(run);
    if (stream.used >= stream_buffer_size) stream_flush(stream);
  }
}

void stream_flush(OutputStream& stream) {
  std::string_view bytes(stream.bytes.get(), stream.used);
  if (stream.as_glyphs) {
    write_as_glyphs(1, bytes, stream.glyphs);
  } else {
    write_all(1, bytes);
  }
  stream.used = 0;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    long n = platform::calls().write_file(fd, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace reframe
