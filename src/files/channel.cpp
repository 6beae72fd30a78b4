#include "files/channel.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "errors/raise.h"
#include "files/name.h"
#include "platform/platform.h"
#include "text/builder.h"
#include "text/scan.h"

namespace reframe {
namespace {

constexpr int cr = 0x0D;
constexpr int lf = 0x0A;
constexpr int nul = 0x00;
constexpr unsigned char ctrl_z = 0x1A;

// One disk sector: the unit in which a channel hands over the bytes of a file, and asks a pipe
// for them.
constexpr int disk_buffer = 512;
// A regular file is read in blocks of this size, and written in them while room is reserved.
constexpr int large_block = 64 * 1024;
// What an output channel holds while it writes large blocks: a block less a byte, a full
// sector and the longest text, with room to spare.
constexpr std::size_t staging_size = 2 * large_block;
// Room is reserved in steps of this size, and only while this much more stays free beside it,
// so that a reservation never takes the room another output needs.
constexpr long long reserve_step = 1 << 20;
constexpr unsigned long long spare_room = 16ull << 20;
// A text holds 32,767 bytes; a line may hold one less.
constexpr std::size_t longest_line = 32766;
// What next_byte gives when the input is at its end.
constexpr int no_byte = -1;

enum class Mode { input, output };

struct TextChannel {
  Int16 number = 0;
  long opened = 0;  // its place in the order of the opens
  Mode mode = Mode::input;
  int handle = -1;
  std::string name;  // normalised
  bool device = false;
  bool disk_file = false;                // a regular file: it has an identity and may be locked
  platform::FileIdentity identity = {};  // of a disk file
  // The unit of a transfer: 1 on a character device, a large block on a regular file that is
  // read ahead.
  int capacity = disk_buffer;
  // Output: the count up to which a text goes in at once, without a hand-over; 0 on a device,
  // which has rules of its own, and when nothing is kept.
  int direct_end = 0;
  // Input.
  bool more_data = false;
  bool first_read_done = false;  // the line ends are known from then on
  bool end_seen = false;         // a disk file gave its last byte while its first block was read
  LineEnds line_ends = LineEnds::crlf;
  int position = 0;  // the next byte of the block to hand out
  // The block the bytes are read into, one of those of `lines`: a line that lies whole in it is a
  // view of it. A Ctrl-Z follows the bytes read (see mark_end).
  unsigned char* block = nullptr;
  TextBuilder lines;          // where read_line builds each line that is not such a view
  long lines_read = 0;        // lines begun by read_line
  bool line_complete = true;  // the last read_line got to its line end
  // Output.
  bool truncate_pending = false;
  bool keeps_nothing = false;  // opened with outputs discarded: no file, nothing written
  bool may_stage = false;      // a regular file that neither standard output nor error is on
  bool staging = false;        // large blocks go out, inside reserved room
  long long handed = 0;        // bytes the kernel has taken
  long long reserved = 0;      // staging: room is reserved up to this offset of the file
  int ahead = 0;               // staging: bytes before the waiting ones that are sent by now
  // Input: bytes read into the block. Output: bytes waiting in the buffer, as if sent a sector at
  // a time.
  int count = 0;
  std::unique_ptr<unsigned char[]> buffer;  // output
};

// False once a reservation or a large block has failed: from then on every channel of the run
// hands over a sector at a time.
bool reserving = true;

// In the order they were opened, which is the order close_all closes them in.
std::list<TextChannel> channels;
long opens = 0;  // channels opened so far
// The open channels by number, and by number for each mode, for the calls of every line.
TextChannel* by_number[256] = {};
TextChannel* readers[256] = {};
TextChannel* writers[256] = {};

void (*before_wait)() = nullptr;

// A disk file gives its bytes at once; anything else may keep the program waiting.
void before_a_read(const TextChannel& c) {
  if (before_wait != nullptr && !c.disk_file && platform::calls().wait_readable(c.handle, 0) != 1)
    before_wait();
}

void before_an_open() {
  if (before_wait != nullptr) before_wait();
}

// Set by discard_outputs: output channels then open no file.
bool outputs_discarded = false;

TextChannel* find_channel(Int16 number) {
  return number >= 1 && number <= 255 ? by_number[number] : nullptr;
}

// A channel number that is not open, or open in the other mode: error 5.
TextChannel& channel_for(Int16 number, Mode mode) {
  TextChannel* c = find_channel(number);
  if (c == nullptr || c->mode != mode) raise_error(err::illegal_function_call);
  return *c;
}

// channel_for for the calls of every line, with `table` that of the mode: the number indexes it
// at once.
[[gnu::always_inline]] inline TextChannel& channel_in(TextChannel* const (&table)[256],
                                                      Int16 number) {
  TextChannel* c = static_cast<std::uint16_t>(number) <= 255 ? table[number] : nullptr;
  if (c == nullptr) raise_error(err::illegal_function_call);
  return *c;
}

// The handles of channels released while others are still open. Each keeps its file, and the
// lock on it, until the last channel is gone: a run that let NAME.fil go before update_.bat would
// let another run take NAME.fil in between, only to be refused update_.bat.
struct KeptHandle {
  int handle = -1;
  long opened = 0;  // the channel's place in the order of the opens
  bool device = false;
  bool report = false;  // a refused close raises its error: nothing else failed on the channel
};
std::vector<KeptHandle> kept_handles;
// More than a run ever keeps; past it (channels opened and closed while one stays open) a handle
// is closed when its channel goes.
constexpr std::size_t most_kept = 256;

// Frees the channel's number. Its handle is kept, to be closed with the others once no channel
// is left (close_kept); `report` tells whether a refused close is to be raised then.
void release(const TextChannel& c, bool report = false) {
  if (c.handle >= 0) {
    if (kept_handles.size() < kept_handles.capacity()) {
      // In the order of the opens, for close_kept to close the last opened first.
      auto at = std::find_if(kept_handles.begin(), kept_handles.end(),
                             [&](const KeptHandle& k) { return k.opened > c.opened; });
      kept_handles.insert(at, {c.handle, c.opened, c.device, report});
    } else {
      platform::calls().close_file(c.handle);
    }
  }
  by_number[c.number] = nullptr;
  readers[c.number] = nullptr;
  writers[c.number] = nullptr;
  channels.remove_if([&](const TextChannel& x) { return &x == &c; });
}

// Trouble with the hardware or with another program's hold on the file, the same for every
// call; 0 for any other reason.
int critical_error(int e) {
  switch (e) {
    case EROFS:
    case ETXTBSY:
    case EBUSY:
    case EAGAIN:
      return err::permission_denied;
    case EIO:
      return err::device_io_error;
    case ENXIO:
    case ENODEV:
      return err::device_unavailable;
    case ENOMEDIUM:
      return err::disk_not_ready;
    case EMEDIUMTYPE:
      return err::disk_media_error;
    default:
      return 0;
  }
}

// The error for an open refused with errno `e`; `other` for reasons without a row of their own.
int open_error(int e, int other) {
  if (int critical = critical_error(e)) return critical;
  switch (e) {
    case ENOTDIR:
      return err::path_not_found;
    case EMFILE:
    case ENFILE:
      return err::too_many_files;
    case EACCES:
    case EPERM:
    case EISDIR:
      return err::path_file_access_error;
    case ENAMETOOLONG:
      return err::bad_file_name;
    default:
      return other;
  }
}

// How a transfer failed: the error to raise, and whether the channel goes first.
struct Failure {
  int error = 0;
  bool release = false;
};

// A read, write or close refused with -errno `r`, on a device or a file.
Failure refusal(bool device, long r) {
  if (r == -ENOSPC || r == -EDQUOT || r == -EFBIG) {
    // No room, whatever the reason: treated as the short write it is on a full disk.
    return {device ? err::device_io_error : err::disk_full, true};
  }
  if (int critical = critical_error(static_cast<int>(-r))) return {critical, false};
  return {device ? err::device_io_error : err::path_file_access_error, false};
}
Failure refusal(const TextChannel& c, long r) {
  return refusal(c.device, r);
}

void close_kept();

// A channel released by its failure while others stay open keeps its handle until they go; when
// it was the last, its handle goes with the rest at once.
[[noreturn]] void fail(TextChannel& c, Failure f) {
  if (f.release) {
    release(c);
    if (channels.empty()) close_kept();
  }
  raise_error(f.error);
}

Failure hand_over(TextChannel& c, const unsigned char* bytes, std::size_t n) {
  long r = platform::calls().write_file(c.handle, bytes, n);
  if (r < 0) return refusal(c, r);
  c.handed += r;
  if (static_cast<std::size_t>(r) < n) {
    return {c.device ? err::device_io_error : err::disk_full, true};
  }
  return {};
}

// flush_channel without the raise, for the close, which releases the channel before it raises.
Failure flush_bytes(TextChannel& c) {
  // The buffer is emptied before its bytes go out: what the platform refuses is not offered
  // again at the close, and no bytes meant for the cut file land in an uncut one.
  auto waiting = static_cast<std::size_t>(c.count);
  c.count = 0;
  if (c.truncate_pending) {
    // The old contents of an output file stay until its first bytes go out, so a run that
    // fails before that leaves them as they were.
    c.truncate_pending = false;
    if (int r = platform::calls().truncate_file(c.handle); r < 0) return refusal(c, r);
  }
  if (waiting > 0) return hand_over(c, c.buffer.get(), waiting);
  return {};
}

void flush_channel(TextChannel& c) {
  if (Failure f = flush_bytes(c); f.error != 0) fail(c, f);
}

// Appends to the write buffer. A buffer that is full goes out only when another byte comes, and
// a remainder of at least a buffer's worth then goes out in one direct write.
void put_by_sectors(TextChannel& c, const unsigned char* p, std::size_t n) {
  if (n <= static_cast<std::size_t>(c.capacity - c.count)) {
    // What fits goes in at once; this is nearly every line.
    std::memcpy(c.buffer.get() + c.count, p, n);
    c.count += static_cast<int>(n);
    return;
  }
  while (n > 0) {
    if (c.count == c.capacity) {
      flush_channel(c);
      if (n >= static_cast<std::size_t>(c.capacity)) {
        if (Failure f = hand_over(c, p, n); f.error != 0) fail(c, f);
        return;
      }
    }
    std::size_t k = std::min(n, static_cast<std::size_t>(c.capacity - c.count));
    std::memcpy(c.buffer.get() + c.count, p, k);
    c.count += static_cast<int>(k);
    p += k;
    n -= k;
  }
}

// What put_by_sectors sends of `n` more bytes when `count` bytes wait, and how many wait then.
struct Sectors {
  long long sent = 0;
  int waiting = 0;
};
Sectors by_sectors(int count, std::size_t n) {
  auto room = static_cast<std::size_t>(disk_buffer - count);
  if (n <= room) return {0, count + static_cast<int>(n)};
  n -= room;  // the buffer fills, and goes out with the next byte
  if (n >= disk_buffer) return {disk_buffer + static_cast<long long>(n), 0};
  return {disk_buffer, static_cast<int>(n)};
}

// Sends bytes that fit in the room reserved for them, where a short count is no full disk.
Failure send_reserved(TextChannel& c, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    long r = platform::calls().write_file(c.handle, p, n);
    if (r < 0) return refusal(c, r);
    if (r == 0) return {err::disk_full, true};
    c.handed += r;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

// Staging ends for the channel: the bytes a sector at a time would have sent by now go out, into
// the room reserved for them, the room left past the end is freed, and the buffer holds what the
// sectors would leave waiting.
Failure leave_staging(TextChannel& c) {
  c.staging = false;
  Failure f;
  if (c.ahead > 0) {
    auto n = static_cast<std::size_t>(c.ahead);
    f = send_reserved(c, c.buffer.get(), n);
    std::memmove(c.buffer.get(), c.buffer.get() + n, static_cast<std::size_t>(c.count));
    c.ahead = 0;
  }
  if (c.reserved > c.handed) platform::calls().trim_space(c.handle);
  c.reserved = 0;
  return f;
}

// Every channel goes back to a sector at a time for the rest of the run. Each is then where it
// would be had it never staged, so a full disk or the file-size limit is met where it would be.
void stop_staging() {
  reserving = false;
  TextChannel* failed = nullptr;
  Failure failure;
  for (TextChannel& c : channels) {
    if (!c.staging) continue;
    if (Failure f = leave_staging(c); f.error != 0 && failed == nullptr) {
      failed = &c;
      failure = f;
    }
  }
  if (failed != nullptr) fail(*failed, failure);
}

// room_for once `end` lies past the room reserved.
[[gnu::noinline]] bool reserve_room(TextChannel& c, long long end) {
  const platform::Calls& os = platform::calls();
  unsigned long long limit = 0;
  if (os.file_size_limit(&limit) < 0) return false;
  long long to = (end / reserve_step + 1) * reserve_step;
  if (static_cast<unsigned long long>(to) > limit) to = static_cast<long long>(limit);
  if (to < end) return false;
  unsigned long long free = 0;
  auto more = static_cast<unsigned long long>(to - c.reserved);
  if (os.free_space(c.handle, &free) < 0 || free < spare_room || free - spare_room < more) {
    return false;
  }
  if (os.reserve_space(c.handle, c.reserved, to - c.reserved) < 0) return false;
  c.reserved = to;
  return true;
}

// True when room is reserved up to offset `end` of the file, reserving the next steps if need
// be: never past the file-size limit, and only while enough stays free beside it.
bool room_for(TextChannel& c, long long end) {
  return end <= c.reserved || reserve_room(c, end);
}

// A large block goes out from the front of the buffer. Were it refused or cut short, inside
// reserved room, what it did not take goes out a sector at a time like the rest.
void send_block(TextChannel& c, int block) {
  long r = platform::calls().write_file(c.handle, c.buffer.get(), static_cast<std::size_t>(block));
  int taken = r > 0 ? static_cast<int>(r) : 0;
  c.handed += taken;
  c.ahead -= taken;
  std::memmove(c.buffer.get(), c.buffer.get() + taken, static_cast<std::size_t>(c.ahead + c.count));
  if (taken < block) stop_staging();
}

// The large blocks that the bytes sent by now complete go out: the first ends where the blocks
// of the file do.
[[gnu::noinline]] void send_blocks(TextChannel& c) {
  int block = large_block - static_cast<int>(c.handed % large_block);
  while (c.staging && c.ahead >= block) {
    send_block(c, block);
    block = large_block;
  }
}

// Counts bytes just put after those held as what a sector at a time does with them, and sends
// the large blocks they complete. Nearly always they complete none.
void staged(TextChannel& c, Sectors s) {
  c.ahead += static_cast<int>(s.sent);
  c.count = s.waiting;
  if (c.ahead >= large_block - static_cast<int>(c.handed % large_block)) send_blocks(c);
}

// Staging: the bytes that a sector at a time would send stay in the buffer until they make a
// large block, and they are counted only inside reserved room, where no write can meet a full
// disk or the file-size limit. Where room cannot be had, every channel goes back to a sector at
// a time before these bytes are put.
void stage_bytes(TextChannel& c, const unsigned char* p, std::size_t n) {
  Sectors s = by_sectors(c.count, n);
  auto held = static_cast<std::size_t>(c.ahead + c.count);
  if (held + n > staging_size || !room_for(c, c.handed + c.ahead + s.sent)) {
    stop_staging();
    put_by_sectors(c, p, n);
    return;
  }
  std::memcpy(c.buffer.get() + held, p, n);
  staged(c, s);
}

// A line shorter than a sector and its CR LF, as stage_bytes stages the one and then the other:
// for so few bytes a sector at a time sends the same either way.
void stage_line(TextChannel& c, std::string_view line) {
  auto* p = reinterpret_cast<const unsigned char*>(line.data());
  std::size_t n = line.size();
  Sectors s = by_sectors(c.count, n + 2);
  auto held = static_cast<std::size_t>(c.ahead + c.count);
  if (held + n + 2 > staging_size || !room_for(c, c.handed + c.ahead + s.sent)) {
    stop_staging();
    put_by_sectors(c, p, n);
    put_by_sectors(c, reinterpret_cast<const unsigned char*>("\r\n"), 2);
    return;
  }
  unsigned char* to = c.buffer.get() + held;
  std::memcpy(to, p, n);
  to[n] = cr;
  to[n + 1] = lf;
  staged(c, s);
}

// stage_line where it comes to nothing but the count: when the room reserved holds the line and
// its CR LF and they complete no large block, as nearly always. False, with nothing done, when
// there is more to do.
bool staged_at_once(TextChannel& c, std::string_view line) {
  std::size_t n = line.size();
  Sectors s = by_sectors(c.count, n + 2);
  auto held = static_cast<std::size_t>(c.ahead + c.count);
  long long ahead = c.ahead + s.sent;
  if (held + n + 2 > staging_size || c.handed + ahead > c.reserved ||
      ahead >= large_block - c.handed % large_block) {
    return false;
  }
  unsigned char* to = c.buffer.get() + held;
  std::memcpy(to, line.data(), n);
  to[n] = cr;
  to[n + 1] = lf;
  c.ahead = static_cast<int>(ahead);
  c.count = s.waiting;
  return true;
}

void put_bytes(TextChannel& c, std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.empty() || c.keeps_nothing) return;
  if (c.staging) {
    stage_bytes(c, p, s.size());
    return;
  }
  put_by_sectors(c, p, s.size());
  // Once the file is cut, large blocks may go out while room is reserved for them.
  if (c.may_stage && reserving && !c.truncate_pending) {
    c.staging = true;
    c.reserved = c.handed;
  }
}

// How many bytes fit in the sector being filled, to go in at once; less than none on a device.
int room_in_sector(const TextChannel& c) {
  return c.direct_end - c.count;
}
// Where they go: after the bytes waiting, and while staging after those sent by now.
unsigned char* next_free(TextChannel& c) {
  return c.buffer.get() + c.ahead + c.count;
}

void write_bytes(TextChannel& c, std::string_view s) {
  if (c.device) {
    // A Ctrl-Z would end the device's input at the other side; it is left out.
    for (std::size_t at; (at = s.find(static_cast<char>(ctrl_z))) != std::string_view::npos;) {
      put_bytes(c, s.substr(0, at));
      s.remove_prefix(at + 1);
    }
  }
  put_bytes(c, s);
}

// A large block is asked for when the next byte is needed, where a sector would be asked for.
// A read that meets a bad place on the disk brings the bytes before it, and the next read
// fails: the failure shows at the same byte either way.
long read_into(TextChannel& c, int from) {
  before_a_read(c);
  long r = platform::calls().read_file(c.handle, c.block + from,
                                       static_cast<unsigned long>(c.capacity - from));
  if (r < 0) raise_error(refusal(c, r).error);
  return r;
}

// A source written on Unix ends its lines with a bare LF. It shows in its first bytes: an LF and
// no CR at all there. A disk file is judged by its whole first sector, however the reads split
// it; a pipe or device by what its first read brings. A read ahead brings more: only the first
// sector counts.
long read_first_block(TextChannel& c) {
  long r = read_into(c, 0);
  while (c.disk_file && r > 0 && r < disk_buffer) {
    long more = read_into(c, static_cast<int>(r));
    c.end_seen = more == 0;
    if (c.end_seen) break;
    r += more;
  }
  auto n = std::min(static_cast<std::size_t>(r), std::size_t{disk_buffer});
  const unsigned char* first = c.block;
  if (std::memchr(first, lf, n) != nullptr && std::memchr(first, cr, n) == nullptr) {
    c.line_ends = LineEnds::lf;
  }
  c.first_read_done = true;
  return r;
}

// After the bytes read stands a Ctrl-Z: at_end and read_line see at once that no line waits when
// the next byte is one, whether it ends the input or the bytes read (next_byte tells which), and
// the scan of a line stops at it without a count. The bytes after it that the scan may look at
// are given a value.
void mark_end(TextChannel& c) {
  std::memset(c.block + c.count, 0, TextBuilder::block_slack);
  c.block[c.count] = ctrl_z;
}

// Reads the next block once the last is used up; false at the end of the input. Texts may still
// see the last one: the bytes go into one that none sees.
bool read_block(TextChannel& c) {
  // A long source spends its time here, so this is where a terminating signal is seen.
  if (int signal = platform::pending_signal()) raise_signal_end(signal);
  if (c.end_seen) {
    c.more_data = false;
    return false;
  }
  c.block = c.lines.next_block();
  c.position = c.count = 0;
  mark_end(c);  // should the read fail
  long r = c.first_read_done ? read_into(c, 0) : read_first_block(c);
  c.count = static_cast<int>(r);
  mark_end(c);
  if (r == 0) {
    c.more_data = false;
    return false;
  }
  return true;
}

// True when a byte waits in the block, the next block read once this one is used up; false at
// the end of the input.
bool fill(TextChannel& c) {
  if (!c.more_data) return false;
  return c.position < c.count || read_block(c);
}

// The next input byte, or no_byte at the end of the input. A Ctrl-Z ends a file's input for
// good and stays unread; on a character device it is an ordinary byte.
int next_byte(TextChannel& c) {
  if (!fill(c)) return no_byte;
  unsigned char b = c.block[c.position++];
  if (b == ctrl_z && !c.device) {
    --c.position;
    c.more_data = false;
    return no_byte;
  }
  return b;
}

// How many of the `n` bytes at `p` are plain line bytes: none of CR, LF, NUL and Ctrl-Z, the
// bytes that read_line and next_byte take one at a time. `may` gets the kinds of byte that may be
// among them (commas are not looked for).
[[gnu::always_inline]] inline std::size_t ordinary_run(const unsigned char* p, std::size_t n,
                                                       std::uint8_t& may) {
  constexpr std::uint32_t special = 1u << cr | 1u << lf | 1u << nul | 1u << ctrl_z;
  std::size_t i = 0;
  bool colons = false;
  for (;;) {
    i += run_from_32_seeing_colons(p + i, n - i, colons);
    if (i == n || (special >> p[i] & 1u) != 0) break;
    may |= byte_kind::control;
    ++i;  // a control byte without a rule of its own
  }
  may |= static_cast<std::uint8_t>(byte_kind::comma | (colons ? byte_kind::colon : 0));
  return i;
}

[[gnu::always_inline]] inline std::size_t run_in_block(const unsigned char* p, std::size_t n,
                                                       std::uint8_t& may) {
  constexpr std::uint32_t special = 1u << cr | 1u << lf | 1u << nul | 1u << ctrl_z;
  may |= byte_kind::comma;
  for (std::size_t i = 0;;) {
    bool colons = false;
    i += run_from_32_seeing_colons(p + i, n - i, colons);
    if (colons) may |= byte_kind::colon;
    if (p[i] == cr || (special >> p[i] & 1u) != 0) return i;
    may |= byte_kind::control;
    ++i;
  }
}

// The bytes of the block up to the end of the sector that holds the next one. A line too long
// stops at a sector's end, where a sector at a time would have stopped it, and reading on takes
// up the rest.
std::size_t left_in_sector(const TextChannel& c) {
  int end = std::min(c.count, (c.position / disk_buffer + 1) * disk_buffer);
  return static_cast<std::size_t>(end - c.position);
}

// True when the block holds a byte that next_byte would hand out as it is: what at_end and
// read_line see first, told without taking the byte. A Ctrl-Z may be the end mark, the end of the
// input or, on a device, a byte like any other: next_byte tells.
bool line_waits(const TextChannel& c) {
  return c.block[c.position] != ctrl_z;
}

// Only right after next_byte has handed out a byte.
void put_back_byte(TextChannel& c) {
  --c.position;
}

Mode mode_of(const Text& mode_text) {
  std::string_view m = mode_text.view();
  if (!m.empty()) {
    if (m[0] == 'i' || m[0] == 'I') return Mode::input;
    if (m[0] == 'o' || m[0] == 'O') return Mode::output;
  }
  raise_error(err::illegal_function_call);
}

// The error for a call about a newly opened handle that fails without a reason of its own.
int unexplained(Mode mode) {
  return mode == Mode::input ? err::file_not_found : err::too_many_files;
}

// A file system without advisory locks is used without them.
bool no_locks_here(int r) {
  return r == -ENOLCK || r == -EOPNOTSUPP || r == -ENOTSUP || r == -EINVAL;
}

// True when standard output or standard error is known to be on this file.
bool standard_handle_on(const platform::FileIdentity& identity) {
  for (int fd : {1, 2}) {
    platform::FileIdentity other;
    if (platform::calls().file_identity(fd, &other) == 0 && other == identity) return true;
  }
  return false;
}

// Claims a disk file for a channel. A file that an open channel already has, when either of the
// two writes it, would be cut while it is read or written twice over: through a link, a run
// could destroy its own source. The console writes standard output and standard error all along,
// so a file that either of them is on is refused too: the dots and the echo would take the place
// of the script, or feed back into the source. Such a file, and one that another program holds
// locked against this use, is refused before anything is cut, and its handle closed. A run that
// only checks writes no console stream: there standard output is its report alone.
platform::FileIdentity claim_disk_file(int handle, Mode mode) {
  platform::FileIdentity identity;
  int error = 0;
  if (int r = platform::calls().file_identity(handle, &identity); r < 0) {
    error = open_error(-r, unexplained(mode));
  } else if (std::any_of(channels.begin(), channels.end(), [&](const TextChannel& c) {
               return c.disk_file && c.identity == identity &&
                      (c.mode == Mode::output || mode == Mode::output);
             })) {
    error = err::permission_denied;
  } else if (!outputs_discarded && standard_handle_on(identity)) {
    error = err::permission_denied;
  } else if (r = platform::calls().lock_file(handle, mode == Mode::output);
             r < 0 && !no_locks_here(r)) {
    // Held by another: EWOULDBLOCK, which open_error counts among the other programs' holds.
    error = open_error(-r, unexplained(mode));
  }
  if (error != 0) {
    platform::calls().close_file(handle);
    raise_error(error);
  }
  return identity;
}

// Standard output or standard error on this file: the run writes it while the channel has it.
// When that cannot be told, it is taken to be so.
bool written_by_standard_handles(const platform::FileIdentity& identity) {
  for (int fd : {1, 2}) {
    platform::FileIdentity other;
    int r = platform::calls().file_identity(fd, &other);
    if (r < 0 || other == identity) return true;
  }
  return false;
}

int open_for_input(const NormalName& normal) {
  before_an_open();
  int fd = platform::calls().open_file(normal.path.c_str(), O_RDONLY | O_NOCTTY, 0);
  if (fd >= 0) return fd;
  if (fd == -ENOENT) {
    raise_error(normal.directory_missing ? err::path_not_found : err::file_not_found);
  }
  raise_error(open_error(-fd, err::file_not_found));
}

// An existing file is opened as it is, its contents kept until the first flush; a missing one is
// created with the name as formed.
int open_for_output(const NormalName& normal) {
  before_an_open();
  int fd = platform::calls().open_file(normal.path.c_str(), O_WRONLY | O_CREAT | O_NOCTTY, 0666);
  if (fd >= 0) return fd;
  // With O_CREAT, a missing entry can only be a directory of the path.
  raise_error(fd == -ENOENT ? err::path_not_found : open_error(-fd, err::too_many_files));
}

// An output channel with outputs discarded: nothing is created and nothing written, but the name
// is checked, and a file that exists is claimed as a real open claims it, so that an output that
// is the source or the other output, or that another run holds, is refused all the same. Only a
// disk file is kept open, for its claim.
void open_keeping_nothing(Int16 channel, NormalName&& normal) {
  if (normal.directory_missing) raise_error(err::path_not_found);
  int handle =
      platform::calls().open_file(normal.path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
  platform::HandleKind kind = platform::HandleKind::other;
  if (handle >= 0 && platform::calls().handle_kind(handle, &kind) < 0) {
    kind = platform::HandleKind::other;
  }
  if (kind == platform::HandleKind::directory) {
    platform::calls().close_file(handle);
    raise_error(err::path_file_access_error);
  }
  platform::FileIdentity identity;
  if (kind == platform::HandleKind::regular) {
    identity = claim_disk_file(handle, Mode::output);
  } else if (handle >= 0) {
    platform::calls().close_file(handle);
    handle = -1;
  }
  TextChannel& c = channels.emplace_back();
  c.number = channel;
  c.opened = ++opens;
  c.mode = Mode::output;
  c.handle = handle;
  c.name = std::move(normal.path);
  c.disk_file = handle >= 0;
  c.identity = identity;
  c.keeps_nothing = true;
  by_number[channel] = &c;
  writers[channel] = &c;
}

// Flushes the channel and releases it; its handle is closed with the others (close_kept).
void close_channel(TextChannel& c) {
  Failure f;
  if (c.mode == Mode::output) {
    if (c.staging) f = leave_staging(c);
    if (f.error == 0) f = flush_bytes(c);
  }
  release(c, f.error == 0);
  if (f.error != 0) raise_error(f.error);
}

// Once no channel is left, the handles kept go, the last opened first: the outputs before the
// source, update_.bat before NAME.fil, the reverse of the order their locks were taken in.
// A full disk may show only here; a refused close counts as a refused write. A close that fails
// is done with before its error is raised, so calling this again closes the rest.
void close_kept() {
  while (!kept_handles.empty()) {
    KeptHandle k = kept_handles.back();
    kept_handles.pop_back();
    int r = platform::calls().close_file(k.handle);
    if (r < 0 && k.report) raise_error(refusal(k.device, r).error);
  }
}

// An open refused with "Permission denied" meets a file that is not this run's to have: another
// run's, or one the run has already (through a link, or as standard output). That run may well
// be writing the outputs opened before this one, so they are given up as they were found, never
// cut; one that this run created stays, empty. Their handles, and locks, are kept to the end.
void give_up_outputs() {
  for (auto it = channels.begin(); it != channels.end();) {
    TextChannel& c = *it++;
    if (c.mode != Mode::output) continue;
    c.truncate_pending = false;
    release(c);
  }
}

// read_line for a line that does not lie whole in the block with its CR and LF, or that holds a
// byte with a rule of its own: the line is built in `lines`, for read_line to finish.
void read_line_in_pieces(TextChannel& c) {
  c.lines.start();
  bool after_lf = false;
  while (fill(c)) {
    // The bytes up to the next one with a rule of its own go into the line as one run.
    const unsigned char* from = c.block + c.position;
    std::uint8_t may = 0;
    std::size_t run = ordinary_run(from, left_in_sector(c), may);
    if (run > 0) {
      if (static_cast<std::size_t>(c.lines.size()) + run > longest_line) {
        raise_error(err::illegal_function_call);
      }
      c.lines.append(reinterpret_cast<const char*>(from), static_cast<int>(run), may);
      c.position += static_cast<int>(run);
      after_lf = false;
      // Nearly every line ends here: a CR and its LF, both in the block.
      if (c.count - c.position >= 2 && c.block[c.position] == cr && c.block[c.position + 1] == lf) {
        c.position += 2;
        break;
      }
      continue;
    }
    int b = next_byte(c);
    if (b == no_byte) break;  // a Ctrl-Z
    if (b == lf && c.line_ends == LineEnds::lf) break;
    if (b == cr && !after_lf) {
      int next = next_byte(c);
      if (next != no_byte && next != lf) put_back_byte(c);
      break;
    }
    after_lf = b == lf;
    if (b == nul) continue;
    if (c.lines.size() == static_cast<int>(longest_line)) raise_error(err::illegal_function_call);
    char byte = static_cast<char>(b);
    c.lines.append(&byte, 1, kind_of(static_cast<unsigned char>(b)));
  }
  c.line_complete = true;
}

// read_line for every line but one that lies whole in the block with its CR and LF. It hands
// back no text: a call that does would need the stack protector in read_line.
[[gnu::noinline]] void read_line_the_long_way(TextChannel& c, Where where) {
  ServiceCall call(where);
  if (!line_waits(c)) {
    // At the end of the input, or before a read.
    if (next_byte(c) == no_byte) raise_error(err::input_past_end);
    put_back_byte(c);
  }
  // A line cut short by an error is still the same line when reading goes on.
  if (c.line_complete) ++c.lines_read;
  c.line_complete = false;
  read_line_in_pieces(c);
}

// at_end once no byte waits in the block.
[[gnu::noinline]] Int16 at_end_after_a_read(TextChannel& c, Where where) {
  // A read may wait, and what runs meanwhile must not take the place over.
  ServiceCall call(where);
  if (next_byte(c) == no_byte) return -1;
  put_back_byte(c);
  return 0;
}

// write_text for a text that fills the sector being filled, or for a device.
[[gnu::noinline]] void write_text_the_long_way(TextChannel& c, std::string_view s, Where where) {
  ServiceCall call(where);
  write_bytes(c, s);
}

// write_line for a line that fills the sector being filled, or for a device.
[[gnu::noinline]] void write_line_the_long_way(TextChannel& c, std::string_view s, Where where) {
  bool short_line = s.size() + 2 < disk_buffer;
  // Staged at once, the line calls nothing that could fail: it needs no place of its own.
  if (c.staging && short_line && staged_at_once(c, s)) return;
  ServiceCall call(where);
  if (c.staging && short_line) {
    stage_line(c, s);
    return;
  }
  write_bytes(c, s);
  put_bytes(c, "\r\n");
  if (c.device) flush_channel(c);
}

}  // namespace

void open_channel(const Text& mode_text, Int16 channel, const Text& name, Int16 record_length,
                  Where where) {
  ServiceCall call(where);
  Mode mode = mode_of(mode_text);
  if (channel < 1 || channel > 255 || record_length != -1 || find_channel(channel) != nullptr) {
    raise_error(err::illegal_function_call);
  }
  if (kept_handles.capacity() < most_kept) {
    try {
      kept_handles.reserve(most_kept);
    } catch (const std::bad_alloc&) {
      raise_error(err::out_of_memory);
    }
  }
  int handle = -1;
  try {
    NormalName normal = normalise_file_name(name);
    if (normal.wildcard) raise_error(err::bad_file_name);
    if (mode == Mode::output && outputs_discarded) {
      open_keeping_nothing(channel, std::move(normal));
      return;
    }
    handle = mode == Mode::input ? open_for_input(normal) : open_for_output(normal);

    // A directory opens for reading without complaint; it is refused here, before any output
    // of the run is opened, rather than at its first read.
    platform::HandleKind kind{};
    int r = platform::calls().handle_kind(handle, &kind);
    if (r < 0 || kind == platform::HandleKind::directory) {
      platform::calls().close_file(handle);
      raise_error(r < 0 ? open_error(-r, unexplained(mode)) : err::path_file_access_error);
    }
    bool disk_file = kind == platform::HandleKind::regular;
    platform::FileIdentity identity;
    if (disk_file) identity = claim_disk_file(handle, mode);
    bool device = kind == platform::HandleKind::character_device;
    // A file that this run writes as well is read and written as it is at each sector. Another
    // channel that writes it cannot have it (claim_disk_file refuses that); standard output or
    // standard error can.
    bool in_blocks = disk_file && !written_by_standard_handles(identity);
    int capacity = device ? 1 : in_blocks && mode == Mode::input ? large_block : disk_buffer;
    bool may_stage = in_blocks && mode == Mode::output;
    std::unique_ptr<unsigned char[]> buffer;
    if (mode == Mode::output) {
      buffer.reset(
          new unsigned char[may_stage ? staging_size : static_cast<std::size_t>(capacity)]);
    }

    // A run whose channels are all closed starts afresh.
    if (channels.empty()) reserving = true;
    TextChannel& c = channels.emplace_back();
    if (mode == Mode::input) {
      try {
        c.lines.make_blocks(capacity);
      } catch (const std::bad_alloc&) {
        channels.pop_back();
        throw;
      }
      c.block = c.lines.next_block();
      mark_end(c);
    }
    c.number = channel;
    c.opened = ++opens;
    c.mode = mode;
    c.handle = handle;
    c.name = std::move(normal.path);
    c.disk_file = disk_file;
    c.identity = identity;
    c.device = device;
    c.capacity = capacity;
    if (mode == Mode::output && !device) c.direct_end = capacity;
    c.may_stage = may_stage;
    c.buffer = std::move(buffer);
    c.more_data = mode == Mode::input;
    // Only a regular file can be cut; a device, pipe or socket takes the bytes as they come.
    c.truncate_pending = mode == Mode::output && disk_file;
    by_number[channel] = &c;
    (mode == Mode::input ? readers : writers)[channel] = &c;
  } catch (const std::bad_alloc&) {
    if (handle >= 0) platform::calls().close_file(handle);
    raise_error(err::out_of_memory);
  } catch (const ProgramEnd& end) {
    if (end.kind == EndKind::error && pending_error().cls == ErrorClass::ordinary &&
        pending_error().number == err::permission_denied) {
      give_up_outputs();
    }
    throw;
  }
}

LineEnds line_ends(Int16 channel, Where where) {
  ServiceCall call(where);
  TextChannel& c = channel_for(channel, Mode::input);
  if (!c.first_read_done) fill(c);
  return c.line_ends;
}

Int16 at_end(Int16 channel, Where where) {
  // The common case calls nothing that could name a place of its own: it needs only the leaf's
  // bookkeeping.
  ServiceCall::enter_leaf(where);
  TextChannel& c = channel_in(readers, channel);
  if (line_waits(c)) return 0;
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
  TextChannel& c = channel_in(readers, channel);
  // Nearly every line lies in the block whole, up to its CR and LF: it is a view of the block.
  // The end mark stops the run, so a CR and an LF after it are bytes read.
  const unsigned char* from = c.block + c.position;
  std::uint8_t may = 0;
  std::size_t run = run_in_block(from, static_cast<std::size_t>(c.count - c.position), may);
  if (from[run] == cr && from[run + 1] == lf && run <= longest_line) {
    int at = c.position;
    c.position = at + static_cast<int>(run) + 2;
    c.lines_read += c.line_complete ? 1 : 0;  // as in read_line_the_long_way
    c.line_complete = true;
    return c.lines.block_text(at, static_cast<int>(run), may);
  }
  read_line_the_long_way(c, where);
  return c.lines.finish();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void write_text(Int16 channel, const Text& text, Where where) {
  ServiceCall::enter_leaf(where);  // as in at_end
  TextChannel& c = channel_in(writers, channel);
  std::string_view s = text.view();
  // What fits in what the buffer has left goes in at once.
  // A text holds at most 32,767 bytes.
  if (static_cast<int>(s.size()) <= room_in_sector(c)) {
    std::memcpy(next_free(c), s.data(), s.size());
    c.count += static_cast<int>(s.size());
    return;
  }
  write_text_the_long_way(c, s, where);
}

void write_line(Int16 channel, const Text& text, Where where) {
  ServiceCall::enter_leaf(where);  // as in at_end
  TextChannel& c = channel_in(writers, channel);
  std::string_view s = text.view();
  // Nearly every line fits in what the buffer has left: it and its line end go in at once.
  if (static_cast<int>(s.size()) + 2 <= room_in_sector(c)) {
    unsigned char* to = next_free(c);
    std::memcpy(to, s.data(), s.size());
    to[s.size()] = cr;
    to[s.size() + 1] = lf;
    c.count += static_cast<int>(s.size()) + 2;
    return;
  }
  write_line_the_long_way(c, s, where);
}

// A channel that fails is released before its error is raised, so the ends of the program can
// call this again to close the rest.
void close_all(Where where) {
  ServiceCall call(where);
  while (!channels.empty())
    close_channel(channels.front());
  close_kept();
}

bool any_channel_open() {
  return !channels.empty() || !kept_handles.empty();
}

void set_before_wait(void (*hook)()) {
  before_wait = hook;
}

long lines_read(Int16 channel) {
  TextChannel* c = find_channel(channel);
  return c != nullptr && c->mode == Mode::input ? c->lines_read : 0;
}

void discard_outputs(bool on) {
  outputs_discarded = on;
}

}  // namespace reframe
