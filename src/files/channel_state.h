// The state that the three parts of the channels share, and for no one else: the table of
// channels, their opening, claims and closing (channel.cpp), reading (input.cpp) and writing
// (output.cpp).
//
// The invariants below hold between any two calls of channel.h; the calls of every line rely on
// them without a check of their own, and the test build checks them there (REFRAME_ASSERT with
// table_holds, input_holds and output_holds).
//
// The table. by_number[n] is the open channel numbered n, or no_channel. Every open channel is in
// `channels`, in the order of the opens; kept_handles is in that order too.
//
// An input channel (its state an InputState). `block` is one of the blocks of `lines`, of
// block_size bytes and TextBuilder::block_slack more; `count` bytes have been read into it and
// `position` is the next to hand out: 0 <= position <= count <= block_size. block[count] is a
// Ctrl-Z, the end mark, and the slack after it holds zeros: a line's scan that reaches the end of
// the bytes read stops at a byte below 32, and the byte after it may be looked at too. A Ctrl-Z at
// `position` is the mark, or one read that ends the input (more_data then false, ctrl_z_met
// true); next_byte tells them apart. Once more_data is false no byte is read again, unless
// read_past_ctrl_z goes on past such a Ctrl-Z.
//
// An output channel (its state an OutputState). Its sink says how its bytes go out. The buffer
// holds `ahead` bytes, then `waiting`: the waiting ones are those a sector at a time holds,
// 0 <= waiting <= sector, and the ones ahead those it would have sent by now (only while
// staged). Not staged, ahead and reserved are 0. Staged, every byte counted as sent lies inside
// the room reserved (handed + ahead <= reserved), short of the end of the large block it is in
// (a block reached goes out at once), and the buffer holds what it holds: ahead + waiting <=
// staging_size. A channel still to be cut has handed nothing over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <variant>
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
// What the first large block of a file written in short lines sends: the rest of the file's first
// large block, after the sector whose flush cut the file.
inline constexpr int first_large_block = large_block - disk_buffer;
// Room is reserved in steps of this size, and only while this much more stays free beside it,
// so that a reservation never takes the room another output needs.
inline constexpr long long reserve_step = 1 << 20;
inline constexpr unsigned long long spare_room = 16ull << 20;
// What an output channel holds while it writes large blocks: a block less a byte, a full
// sector and the longest text, with room to spare.
inline constexpr std::size_t staging_size = 2 * large_block;
// A text holds 32,767 bytes; a line may hold one less.
inline constexpr std::size_t longest_line = 32766;

// The order of the alternatives of TextChannel::state: `none` is no_channel's alone.
enum class Mode { input, output, none };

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

// How an output channel's bytes go out; each has a writer of its own in output.cpp. Those from
// `sectors` on fill a sector in the buffer, and a text that fits in it goes in at once.
enum class Sink {
  discard,  // opened with outputs discarded: no file, nothing written, every write succeeds
  device,   // a character device: a byte at a time, a Ctrl-Z left out, each line sent
  sectors,  // a sector at a time
  // A regular file that the run alone writes, while room can be reserved: a sector at a time
  // until the file is cut, then large blocks inside reserved room.
  staged,
};

struct OutputState {
  Sink sink = Sink::sectors;
  // Of `sector` bytes, or of staging_size when staged; none when discarding.
  std::unique_ptr<unsigned char[]> buffer;
  int sector = disk_buffer;  // what a sector at a time holds: 1 on a character device
  int waiting = 0;           // bytes waiting in the buffer, after those ahead
  bool truncate_pending = false;
  long long handed = 0;    // bytes the kernel has taken
  long long reserved = 0;  // staged: room is reserved up to this offset of the file
  int ahead = 0;           // staged: bytes before the waiting ones that are sent by now
};

struct TextChannel {
  Int16 number = 0;
  long opened = 0;  // its place in the order of the opens
  platform::Handle handle = platform::no_handle;
  bool device = false;
  bool disk_file = false;                // a regular file: it has an identity and may be locked
  platform::FileIdentity identity = {};  // of a disk file
  std::variant<InputState, OutputState, std::monostate> state;

  TextChannel() = default;
  explicit TextChannel(std::in_place_type_t<std::monostate> none) : state(none) {}

  Mode mode() const { return static_cast<Mode>(state.index()); }
  // The state of the channel's mode, which the caller has checked: the calls of every line then
  // check it once.
  InputState& in() { return state_of<InputState>(Mode::input); }
  OutputState& out() { return state_of<OutputState>(Mode::output); }

 private:
  template <typename State>
  [[gnu::always_inline]] State& state_of([[maybe_unused]] Mode m) {
    REFRAME_ASSERT(mode() == m);
    State* s = std::get_if<State>(&state);
    if (s == nullptr) __builtin_unreachable();
    return *s;
  }
};

// The handle of a channel released while others are still open (see release).
struct KeptHandle {
  platform::Handle handle = platform::no_handle;
  long opened = 0;  // the channel's place in the order of the opens
  bool device = false;
  bool report = false;  // a refused close raises its error: nothing else failed on the channel
};

/// The table's entry for every number that no channel has: of neither mode, so that the calls of
/// every line tell an open channel of theirs by its mode alone.
extern TextChannel no_channel;

struct ChannelTable {
  ChannelTable() { std::fill(std::begin(by_number), std::end(by_number), &no_channel); }
  std::list<TextChannel> channels;
  long opens = 0;               // channels opened so far
  TextChannel* by_number[256];  // the open channels by number
  std::vector<KeptHandle> kept_handles;
  // False once a reservation or a large block has failed: from then on every channel of the run
  // hands over a sector at a time, and none opens staged.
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
  if (out.sink != Sink::staged) return out.ahead == 0 && out.reserved == 0;
  return out.handed + out.ahead <= out.reserved &&
         out.ahead < large_block - out.handed % large_block &&
         static_cast<std::size_t>(out.ahead + out.waiting) <= staging_size;
}

/// The channel numbered `number`, or null.
TextChannel* find_channel(Int16 number);
/// A channel number that is not open, or open in the other mode: error 5.
TextChannel& channel_for(Int16 number, Mode mode);

/// channel_for for the calls of every line: the number indexes the table at once.
[[gnu::always_inline]] inline TextChannel& channel_in(Mode mode, Int16 number) {
  TextChannel* c =
      static_cast<std::uint16_t>(number) <= 255 ? table.by_number[number] : &no_channel;
  if (c->mode() != mode) raise_error(err::illegal_function_call);
  REFRAME_ASSERT(table_holds(number));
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
/// are set, with sectors of `sector` bytes; std::bad_alloc without storage. `in_blocks`: a
/// regular file that neither standard output nor error is on; it is staged while the run
/// reserves room. A regular file is cut at its first flush.
void start_output(TextChannel& c, int sector, bool in_blocks);
/// Ends staging and sends what waits, for the close; the failure is not raised.
Failure finish_output(TextChannel& c);

}  // namespace reframe::files_detail
