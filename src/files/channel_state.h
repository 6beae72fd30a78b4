// The state that the three parts of the channels share, and for no one else: the table of
// channels, their opening, claims and closing (channel.cpp), reading (input.cpp) and writing
// (output.cpp).
//
// The invariants below hold between any two calls of channel.h; the calls of every line rely on
// them without a check of their own, and the test build checks them there (REFRAME_ASSERT with
// table_holds, input_holds and output_holds).
//
// The table. by_number[n] is the open channel numbered n, or null; readers[n] is that channel
// when it reads and writers[n] when it writes, null otherwise. Every open channel is in
// `channels`, in the order of the opens; kept_handles is in that order too.
//
// An input channel (TextChannel::in). `block` is one of the blocks of `lines`, of block_size
// bytes and TextBuilder::block_slack more; `count` bytes have been read into it and `position`
// is the next to hand out: 0 <= position <= count <= block_size. block[count] is a Ctrl-Z, the
// end mark, and the slack after it holds zeros: a line's scan that reaches the end of the bytes
// read stops at a byte below 32, and the byte after it may be looked at too. A Ctrl-Z at
// `position` is the mark, or one read that ends the input (more_data then false, ctrl_z_met
// true); next_byte tells them apart. Once more_data is false no byte is read again, unless
// read_past_ctrl_z goes on past such a Ctrl-Z.
//
// An output channel (TextChannel::out). The buffer holds `ahead` bytes, then `waiting`: the
// waiting ones are those a sector at a time holds, 0 <= waiting <= sector, and the ones ahead
// those it would have sent by now (only while staging). A text of up to direct_end - waiting
// bytes goes in after them at once. Not staging, ahead and reserved are 0. Staging, every byte
// counted as sent lies inside the room reserved (handed + ahead <= reserved), short of the end of
// the large block it is in (a block reached goes out at once), and the buffer holds what it
// holds: ahead + waiting <= staging_size. A channel still to be cut has handed nothing over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "errors/assert.h"
#include "errors/raise.h"
#include "files/channel.h"
#include "platform/platform.h"
#include "text/builder.h"
#include "text/text.h"

namespace reframe::files_detail {

inline constexpr unsigned char cr = 0x0D;
inline constexpr unsigned char lf = 0x0A;
inline constexpr unsigned char nul = 0x00;
inline constexpr unsigned char ctrl_z = 0x1A;

// One disk sector: the unit in which a channel hands over the bytes of a file, and asks a pipe
// for them.
inline constexpr int disk_buffer = 512;
// A regular file is read in blocks of this size, and written in them while room is reserved.
inline constexpr int large_block = 64 * 1024;
// What an output channel holds while it writes large blocks: a block less a byte, a full
// sector and the longest text, with room to spare.
inline constexpr std::size_t staging_size = 2 * large_block;
// A text holds 32,767 bytes; a line may hold one less.
inline constexpr std::size_t longest_line = 32766;

enum class Mode { input, output };

struct InputState {
  // The block the bytes are read into, one of those of `lines`: a line that lies whole in it is
  // a view of it.
  unsigned char* block = nullptr;
  // What a read asks for: 1 on a character device, a large block on a regular file that is read
  // ahead, a sector otherwise.
  int block_size = disk_buffer;
  int count = 0;     // bytes read into the block
  int position = 0;  // the next byte of the block to hand out
  bool more_data = true;
  bool first_read_done = false;  // the line ends are known from then on
  bool end_seen = false;         // a disk file gave its last byte while its first block was read
  LineEnds line_ends = LineEnds::crlf;
  TextBuilder lines;            // where read_line builds each line that is not such a view
  long lines_read = 0;          // lines begun by read_line
  bool line_complete = true;    // the last read_line got to its line end
  bool ctrl_z_met = false;      // the input ended at the Ctrl-Z at `position`
  bool ctrl_z_in_line = false;  // that Ctrl-Z ended the last line read, in place of a line end
};

struct OutputState {
  // Of `sector` bytes, or of staging_size where the channel may stage; none while it keeps
  // nothing.
  std::unique_ptr<unsigned char[]> buffer;
  int sector = disk_buffer;  // what a sector at a time holds: 1 on a character device
  // The count up to which a text goes in at once, without a hand-over: the sector; 0 on a
  // device, which has rules of its own, and on a channel that keeps nothing.
  int direct_end = 0;
  int waiting = 0;  // bytes waiting in the buffer, after those ahead
  bool truncate_pending = false;
  bool keeps_nothing = false;  // opened with outputs discarded: no file, nothing written
  bool may_stage = false;      // a regular file that neither standard output nor error is on
  bool staging = false;        // large blocks go out, inside reserved room
  long long handed = 0;        // bytes the kernel has taken
  long long reserved = 0;      // staging: room is reserved up to this offset of the file
  int ahead = 0;               // staging: bytes before the waiting ones that are sent by now
};

struct TextChannel {
  Int16 number = 0;
  long opened = 0;  // its place in the order of the opens
  Mode mode = Mode::input;
  platform::Handle handle = platform::no_handle;
  bool device = false;
  bool disk_file = false;                // a regular file: it has an identity and may be locked
  platform::FileIdentity identity = {};  // of a disk file
  InputState in;                         // used by an input channel alone
  OutputState out;                       // used by an output channel alone
};

// The handle of a channel released while others are still open (see release).
struct KeptHandle {
  platform::Handle handle = platform::no_handle;
  long opened = 0;  // the channel's place in the order of the opens
  bool device = false;
  bool report = false;  // a refused close raises its error: nothing else failed on the channel
};

struct ChannelTable {
  std::list<TextChannel> channels;
  long opens = 0;  // channels opened so far
  // The open channels by number, and by number for each mode, for the calls of every line.
  TextChannel* by_number[256] = {};
  TextChannel* readers[256] = {};
  TextChannel* writers[256] = {};
  std::vector<KeptHandle> kept_handles;
  // False once a reservation or a large block has failed: from then on every channel of the run
  // hands over a sector at a time.
  bool reserving = true;
  void (*before_wait)() = nullptr;
};
extern ChannelTable table;

/// The invariants of the table for channel `number`, as stated at the top.
bool table_holds(Int16 number);

inline bool input_holds(const InputState& in) {
  return 0 <= in.position && in.position <= in.count && in.count <= in.block_size &&
         in.block[in.count] == ctrl_z;
}

inline bool output_holds(const OutputState& out) {
  if (out.waiting < 0 || out.waiting > out.sector || out.ahead < 0) return false;
  if (out.truncate_pending && out.handed != 0) return false;
  if (!out.staging) return out.ahead == 0 && out.reserved == 0;
  return out.handed + out.ahead <= out.reserved &&
         out.ahead < large_block - out.handed % large_block &&
         static_cast<std::size_t>(out.ahead + out.waiting) <= staging_size;
}

/// The channel numbered `number`, or null.
TextChannel* find_channel(Int16 number);
/// A channel number that is not open, or open in the other mode: error 5.
TextChannel& channel_for(Int16 number, Mode mode);

/// channel_for for the calls of every line, with `readers` or `writers` as `mode` says: the
/// number indexes it at once.
[[gnu::always_inline]] inline TextChannel& channel_in(Mode mode, Int16 number) {
  TextChannel* const(&by_mode)[256] = mode == Mode::input ? table.readers : table.writers;
  TextChannel* c = static_cast<std::uint16_t>(number) <= 255 ? by_mode[number] : nullptr;
  if (c == nullptr) raise_error(err::illegal_function_call);
  REFRAME_ASSERT(c->mode == mode && table_holds(number));
  return *c;
}

/// How a transfer failed: the error to raise, and whether the channel goes first.
struct Failure {
  int error = 0;
  bool release = false;
};

/// A read, write or close refused with `r`, the failure of a platform call.
Failure refusal(const TextChannel& c, long r);
/// Raises the failure's error; a channel released by it goes first, and when it was the last,
/// every handle kept goes with it.
[[noreturn]] void fail(TextChannel& c, Failure f);

/// Called before a read that may wait: `before_wait`, unless the bytes are ready.
void before_a_read(const TextChannel& c);

/// Sets up the input state of a channel just opened, with blocks of `block_size` bytes;
/// std::bad_alloc without storage.
void start_input(TextChannel& c, int block_size);
/// Sets up the output state of a channel just opened on a file, whose `device` and `disk_file`
/// are set, with sectors of `sector` bytes; std::bad_alloc without storage. `may_stage`: a
/// regular file that neither standard output nor error is on. A regular file is cut at its first
/// flush.
void start_output(TextChannel& c, int sector, bool may_stage);
/// Ends staging and sends what waits, for the close; the failure is not raised.
Failure finish_output(TextChannel& c);

}  // namespace reframe::files_detail
