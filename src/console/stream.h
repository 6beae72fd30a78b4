// Standard output as the console's byte stream when it is redirected: buffered, with the column
// that the line-fit rule reads.
#pragma once

#include <string>
#include <string_view>

namespace reframe {

struct OutputStream {
  std::string pending;  // bytes not yet handed to standard output
  int column = 1;       // 1 after a line end, then one more for each printable byte
};

/// Adds one byte: 10 and 13 both become 13 10. Writes out when the buffer is full.
void stream_put(OutputStream& stream, unsigned char byte);
/// Adds the bytes as stream_put adds each of them, a run between line ends at a time.
void stream_write(OutputStream& stream, std::string_view bytes);
/// Hands every pending byte to standard output.
void stream_flush(OutputStream& stream);
/// Writes all of `bytes` to `fd`, as far as the system takes them; a failure is ignored.
void write_ignoring_failure(int fd, std::string_view bytes);

}  // namespace reframe
