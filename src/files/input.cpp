// Reading an input channel: blocks read as the next byte is needed, and the line scan, whose
// common case takes a line as a view of the block it lies in.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "errors/raise.h"
#include "files/channel.h"
#include "files/channel_state.h"
#include "platform/platform.h"
#include "text/scan.h"

namespace reframe {
namespace {

using namespace files_detail;

// What next_byte gives when the input is at its end.
constexpr int no_byte = -1;

// The block's bytes are the first `n`: the end mark goes after them, and zeros after it for the
// bytes a scan may look at. This is the one place that sets the count.
void set_bytes_read(InputState& in, int n) {
  in.count = n;
  std::memset(in.block + n, 0, TextBuilder::block_slack);
  in.block[n] = ctrl_z;
}

// Reads into the block from `from` on. A large block is asked for when the next byte is needed,
// where a sector would be asked for. A read that meets a bad place on the disk brings the bytes
// before it, and the next read fails: the failure shows at the same byte either way.
long read_into(TextChannel& c, int from) {
  before_a_read(c);
  long r = platform::calls().read_file(c.handle, c.in().block + from,
                                       static_cast<unsigned long>(c.in().block_size - from));
  if (r < 0) raise_error(refusal(c, r).error);
  return r;
}

// A source written on Unix ends its lines with a bare LF. It shows in its first bytes: an LF and
// no CR at all there. A disk file is judged by its whole first sector, however the reads split
// it; a pipe or device by what its first read brings. A read ahead brings more: only the first
// sector counts.
long read_first_block(TextChannel& c) {
  InputState& in = c.in();
  long r = read_into(c, 0);
  while (c.disk_file && r > 0 && r < disk_buffer) {
    set_bytes_read(in, static_cast<int>(r));  // they stay read should the next read fail
    long more = read_into(c, static_cast<int>(r));
    in.end_seen = more == 0;
    if (in.end_seen) break;
    r += more;
  }
  auto n = std::min(static_cast<std::size_t>(r), std::size_t{disk_buffer});
  if (std::memchr(in.block, lf, n) != nullptr && std::memchr(in.block, cr, n) == nullptr) {
    in.line_ends = LineEnds::lf;
  }
  in.first_read_done = true;
  return r;
}

// Starts the next block, with no bytes read: texts may still see the last one, so the bytes go
// into one that none sees.
void start_block(InputState& in) {
  in.block = in.lines.next_block();
  in.position = 0;
  set_bytes_read(in, 0);
}

// Reads the next block once the last is used up; false at the end of the input.
bool read_block(TextChannel& c) {
  InputState& in = c.in();
  // A long source spends its time here, so this is where a terminating signal is seen.
  if (int signal = platform::pending_signal()) raise_signal_end(signal);
  if (in.end_seen) {
    in.more_data = false;
    return false;
  }
  start_block(in);
  long r = in.first_read_done ? read_into(c, 0) : read_first_block(c);
  set_bytes_read(in, static_cast<int>(r));
  if (r == 0) {
    in.more_data = false;
    return false;
  }
  return true;
}

// True when a byte waits in the block, the next block read once this one is used up; false at
// the end of the input.
bool fill(TextChannel& c) {
  if (!c.in().more_data) return false;
  return c.in().position < c.in().count || read_block(c);
}

// The next input byte, or no_byte at the end of the input. A Ctrl-Z ends a file's input for
// good and stays unread; on a character device it is an ordinary byte.
int next_byte(TextChannel& c) {
  if (!fill(c)) return no_byte;
  InputState& in = c.in();
  unsigned char b = in.block[in.position++];
  if (b == ctrl_z && !c.device) {
    --in.position;
    in.more_data = false;
    in.ctrl_z_met = true;
    return no_byte;
  }
  return b;
}

// Only right after next_byte has handed out a byte.
void put_back_byte(InputState& in) {
  --in.position;
}

// True when the block holds a byte that next_byte would hand out as it is: what at_end and
// read_line see first, told without taking the byte. A Ctrl-Z may be the end mark, the end of the
// input or, on a device, a byte like any other: next_byte tells.
bool line_waits(const InputState& in) {
  REFRAME_ASSERT(input_holds(in));
  return in.block[in.position] != ctrl_z;
}

// True when a CR and its LF stand at `p` in the block, both of them bytes read: the end mark
// after the bytes read is neither, and it stops a run before the slack.
[[gnu::always_inline]] inline bool line_end_at(const unsigned char* p) {
  return p[0] == cr && p[1] == lf;
}

// A line begins: it counts, unless it is one cut short by an error that reading goes on with.
// The read that takes it to its line end marks it complete.
[[gnu::always_inline]] inline void begin_line(InputState& in) {
  in.lines_read += in.line_complete ? 1 : 0;
  in.line_complete = false;
}

// How many of the `n` bytes at `p` are plain line bytes: none of CR, LF, NUL and Ctrl-Z, the
// bytes that read_line and next_byte take one at a time. `may` gets the kinds of byte that may be
// among them (commas are not looked for). p[n] is read: the end mark is there, or more bytes of
// the block.
[[gnu::always_inline]] inline std::size_t ordinary_run(const unsigned char* p, std::size_t n,
                                                       std::uint8_t& may) {
  constexpr std::uint32_t special = 1u << cr | 1u << lf | 1u << nul | 1u << ctrl_z;
  may |= byte_kind::comma;
  for (std::size_t i = 0;;) {
    bool colons = false;
    i += run_from_32_seeing_colons(p + i, n - i, colons);
    if (colons) may |= byte_kind::colon;
    // The scan stops below 32 or at n; nearly always at the CR of a line end.
    if (p[i] == cr || i == n || (special >> p[i] & 1u) != 0) return i;
    may |= byte_kind::control;
    ++i;  // a control byte without a rule of its own
  }
}

// The bytes of the block up to the end of the sector that holds the next one. A line too long
// stops at a sector's end, where a sector at a time would have stopped it, and reading on takes
// up the rest.
std::size_t left_in_sector(const InputState& in) {
  int end = std::min(in.count, (in.position / disk_buffer + 1) * disk_buffer);
  return static_cast<std::size_t>(end - in.position);
}

// read_line for a line that does not lie whole in the block with its CR and LF, or that holds a
// byte with a rule of its own: the line is built in `lines`, for read_line to finish.
void read_line_in_pieces(TextChannel& c) {
  InputState& in = c.in();
  in.lines.start();
  bool after_lf = false;
  while (fill(c)) {
    // The bytes up to the next one with a rule of its own go into the line as one run.
    const unsigned char* from = in.block + in.position;
    std::uint8_t may = 0;
    std::size_t run = ordinary_run(from, left_in_sector(in), may);
    if (run > 0) {
      if (static_cast<std::size_t>(in.lines.size()) + run > longest_line) {
        raise_error(err::illegal_function_call);
      }
      in.lines.append(reinterpret_cast<const char*>(from), static_cast<int>(run), may);
      in.position += static_cast<int>(run);
      after_lf = false;
      // Nearly every line ends here: a CR and its LF, both in the block.
      if (line_end_at(in.block + in.position)) {
        in.position += 2;
        break;
      }
      continue;
    }
    int b = next_byte(c);
    if (b == no_byte) {  // a Ctrl-Z, in the line
      in.ctrl_z_in_line = true;
      break;
    }
    if (b == lf && in.line_ends == LineEnds::lf) break;
    if (b == cr && !after_lf) {
      int next = next_byte(c);
      if (next != no_byte && next != lf) put_back_byte(in);
      break;
    }
    after_lf = b == lf;
    if (b == nul) continue;
    if (in.lines.size() == static_cast<int>(longest_line)) raise_error(err::illegal_function_call);
    char byte = static_cast<char>(b);
    in.lines.append(&byte, 1, kind_of(static_cast<unsigned char>(b)));
  }
  in.line_complete = true;
}

// read_line for every line but one that lies whole in the block with its CR and LF. It hands
// back no text: a call that does would need the stack protector in read_line.
[[gnu::noinline]] void read_line_the_long_way(TextChannel& c, Where where) {
  ServiceCall call(where);
  if (!line_waits(c.in())) {
    // At the end of the input, or before a read.
    if (next_byte(c) == no_byte) raise_error(err::input_past_end);
    put_back_byte(c.in());
  }
  begin_line(c.in());
  read_line_in_pieces(c);
}

// at_end once no byte waits in the block.
[[gnu::noinline]] Int16 at_end_after_a_read(TextChannel& c, Where where) {
  // A read may wait, and what runs meanwhile must not take the place over.
  ServiceCall call(where);
  if (next_byte(c) == no_byte) return -1;
  put_back_byte(c.in());
  return 0;
}

}  // namespace

void files_detail::start_input(TextChannel& c, int block_size) {
  c.in().block_size = block_size;
  c.in().lines.make_blocks(block_size);
  start_block(c.in());
}

LineEnds line_ends(Int16 channel, Where where) {
  ServiceCall call(where);
  TextChannel& c = channel_for(channel, Mode::input);
  if (!c.in().first_read_done) fill(c);
  return c.in().line_ends;
}

long ctrl_z_line(Int16 channel) {
  TextChannel* c = find_channel(channel);
  if (c == nullptr || c->mode() != Mode::input || !c->in().ctrl_z_met) return 0;
  return c->in().lines_read + (c->in().ctrl_z_in_line ? 0 : 1);
}

bool read_past_ctrl_z(Int16 channel, Where where) {
  ServiceCall call(where);
  InputState& in = channel_for(channel, Mode::input).in();
  if (!in.ctrl_z_met) return false;
  ++in.position;
  in.more_data = true;
  in.ctrl_z_met = false;
  // What follows a Ctrl-Z inside a line is the rest of that line.
  if (in.ctrl_z_in_line) in.line_complete = false;
  in.ctrl_z_in_line = false;
  return true;
}

Int16 at_end(Int16 channel, Where where) {
  // The common case calls nothing that could name a place of its own: it needs only the leaf's
  // bookkeeping.
  ServiceCall::enter_leaf(where);
  TextChannel& c = channel_in(Mode::input, channel);
  if (line_waits(c.in())) return 0;
  return at_end_after_a_read(c, where);
}

// A line ends at a CR, which is dropped, together with an LF right after it. With `crlf` line
// ends an LF is part of the line, and so is a CR that comes directly after an LF; with `lf` line
// ends an LF ends the line as well and is dropped. NUL bytes are dropped.
//
// The conversion reads every line through here from its own loops: where the units are optimised
// together, this small common case goes into those loops, saving the call and the text's way
// back through memory. GCC warns that it may not manage that for a function that other units
// call; here that is the intent, so the warning is turned off for it.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"
#endif
[[gnu::always_inline]] Text read_line(Int16 channel, Where where) {
  ServiceCall::enter_leaf(where);  // as in at_end
  TextChannel& c = channel_in(Mode::input, channel);
  InputState& in = c.in();
  REFRAME_ASSERT(input_holds(in));
  // Nearly every line lies in the block whole, up to its CR and LF: it is a view of the block.
  // The end mark stops the run, so a CR and an LF after it are bytes read.
  const unsigned char* from = in.block + in.position;
  std::uint8_t may = 0;
  std::size_t run = ordinary_run(from, static_cast<std::size_t>(in.count - in.position), may);
  if (line_end_at(from + run) && run <= longest_line) {
    int at = in.position;
    in.position = at + static_cast<int>(run) + 2;
    begin_line(in);
    in.line_complete = true;
    return in.lines.block_text(at, static_cast<int>(run), may);
  }
  read_line_the_long_way(c, where);
  return in.lines.finish();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace reframe
