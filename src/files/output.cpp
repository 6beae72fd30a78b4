// Writing an output channel, through the writer of its sink. Its bytes go out a sector at a time,
// as they always have; on a regular file that the run alone writes they go out in large blocks
// instead, inside room reserved on the disk (staged), and every rule of a sector at a time is
// kept: what a sector at a time would have sent by a given call, and where it would have met a
// full disk or the file-size limit, staging sends and meets there too.
#include <cstddef>
#include <cstring>
#include <string_view>

#include "errors/raise.h"
#include "files/channel.h"
#include "files/channel_state.h"
#include "platform/platform.h"

namespace reframe {
namespace {

using namespace files_detail;

constexpr std::string_view line_end = "\r\n";

Failure hand_over(TextChannel& c, const unsigned char* bytes, std::size_t n) {
  long r = platform::calls().write_file(c.handle, bytes, n);
  if (r < 0) return refusal(c, r);
  c.out().handed += r;
  if (static_cast<std::size_t>(r) < n) {
    return {c.device ? err::device_io_error : err::disk_full, true};
  }
  return {};
}

// flush_channel without the raise, for the close, which releases the channel before it raises.
Failure flush_bytes(TextChannel& c) {
  OutputState& out = c.out();
  // The buffer is emptied before its bytes go out: what the platform refuses is not offered
  // again at the close, and no bytes meant for the cut file land in an uncut one.
  auto waiting = static_cast<std::size_t>(out.waiting);
  out.waiting = 0;
  if (out.truncate_pending) {
    // The old contents of an output file stay until its first bytes go out, so a run that
    // fails before that leaves them as they were.
    out.truncate_pending = false;
    if (int r = platform::calls().truncate_file(c.handle); r < 0) return refusal(c, r);
  }
  if (waiting > 0) return hand_over(c, out.buffer.get(), waiting);
  return {};
}

void flush_channel(TextChannel& c) {
  if (Failure f = flush_bytes(c); f.error != 0) fail(c, f);
}

// ---- What a write of n bytes comes to. Every writer follows it.

// Puts the bytes at `to`, and with `ended` a CR LF after them.
[[gnu::always_inline]] inline void place(unsigned char* to, std::string_view bytes, bool ended) {
  std::memcpy(to, bytes.data(), bytes.size());
  if (ended) {
    to[bytes.size()] = cr;
    to[bytes.size() + 1] = lf;
  }
}

// Where the next byte goes: after the bytes waiting, and while staging after those ahead.
unsigned char* next_free(OutputState& out) {
  return out.buffer.get() + out.ahead + out.waiting;
}

// The rule of a sector at a time, for `n` more bytes when `waiting` of a buffer of `sector`
// wait: they go in after those waiting; a buffer that is full goes out only when another byte
// comes, and a remainder of at least a buffer's worth then goes out in one direct write.
// put_by_sectors carries it out; the staging plan counts by it.
struct Sectors {
  std::size_t filling = 0;  // the bytes that go into the buffer first
  bool flushed = false;     // the full buffer then goes out
  bool direct = false;      // and the rest of the bytes after it, in one write
  long long sent = 0;       // the bytes that go out
  int waiting = 0;          // the bytes waiting in the buffer after
};
Sectors by_sectors(int sector, int waiting, std::size_t n) {
  auto room = static_cast<std::size_t>(sector - waiting);
  if (n <= room) return {n, false, false, 0, waiting + static_cast<int>(n)};
  std::size_t rest = n - room;  // the buffer fills, and goes out with the next byte
  if (rest >= static_cast<std::size_t>(sector)) {
    return {room, true, true, sector + static_cast<long long>(rest), 0};
  }
  return {room, true, false, sector, static_cast<int>(rest)};
}

// The plan for `n` more bytes while staging: what a sector at a time would send of them now is
// held in the buffer, counted as ahead, until it makes a large block; it is counted only inside
// reserved room, where no write can meet a full disk or the file-size limit.
struct StagePlan {
  Sectors sectors;            // what a sector at a time sends of the bytes, and leaves waiting
  bool fits = false;          // the buffer holds them after what it holds
  bool in_room = false;       // what is counted as sent then lies inside the room reserved
  bool ends_a_block = false;  // it reaches the end of a large block, which then goes out
  /// Nothing to do but put the bytes after those held and count them.
  bool at_once() const { return fits && in_room && !ends_a_block; }
};
StagePlan plan_staging(const OutputState& out, std::size_t n) {
  REFRAME_ASSERT(output_holds(out));
  Sectors s = by_sectors(out.sector, out.waiting, n);
  long long ahead = out.ahead + s.sent;
  return {s, static_cast<std::size_t>(out.ahead + out.waiting) + n <= staging_size,
          out.handed + ahead <= out.reserved, ahead >= large_block - out.handed % large_block};
}

// How many bytes fit in the sector being filled; less than none on a device, which has rules of
// its own, and on a channel that discards. There nearly every line goes: nothing is sent, so no
// room is needed and no block is reached, and staged or not the plan comes to putting the bytes
// after those held.
int room_in_sector(const OutputState& out) {
  return out.sink >= Sink::sectors ? out.sector - out.waiting : -1;
}

// The plan's common case, staging or not: bytes that fit in the sector being filled go in after
// those held, and only the count of those waiting changes.
[[gnu::always_inline]] inline void put_in_sector(OutputState& out, std::string_view bytes,
                                                 bool ended) {
  int n = static_cast<int>(bytes.size()) + (ended ? 2 : 0);
  REFRAME_ASSERT(
      output_holds(out) && out.waiting + n <= out.sector &&
      (out.sink != Sink::staged || plan_staging(out, static_cast<std::size_t>(n)).at_once()));
  place(next_free(out), bytes, ended);
  out.waiting += n;
}

void send_blocks(TextChannel& c);

// Puts the bytes after those held as the plan says, and sends the large blocks they complete.
void put_staged(TextChannel& c, std::string_view bytes, bool ended, const StagePlan& plan) {
  OutputState& out = c.out();
  place(next_free(out), bytes, ended);
  out.ahead += static_cast<int>(plan.sectors.sent);
  out.waiting = plan.sectors.waiting;
  if (plan.ends_a_block) send_blocks(c);
  REFRAME_ASSERT(output_holds(out));
}

// ---- A sector at a time.

// Appends to the write buffer as by_sectors says.
void put_by_sectors(TextChannel& c, std::string_view bytes) {
  OutputState& out = c.out();
  Sectors s = by_sectors(out.sector, out.waiting, bytes.size());
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::memcpy(out.buffer.get() + out.waiting, p, s.filling);
  out.waiting += static_cast<int>(s.filling);
  if (!s.flushed) return;
  flush_channel(c);
  p += s.filling;
  std::size_t rest = bytes.size() - s.filling;
  if (s.direct) {
    if (Failure f = hand_over(c, p, rest); f.error != 0) fail(c, f);
    return;
  }
  std::memcpy(out.buffer.get(), p, rest);
  out.waiting = s.waiting;
}

// A character device: a Ctrl-Z would end the device's input at the other side; it is left out.
void put_on_device(TextChannel& c, std::string_view s) {
  for (std::size_t at; (at = s.find(static_cast<char>(ctrl_z))) != std::string_view::npos;) {
    put_by_sectors(c, s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  put_by_sectors(c, s);
}

// ---- Staging: reserved room and large blocks.

// Sends bytes that fit in the room reserved for them, where a short count is no full disk.
Failure send_reserved(TextChannel& c, const unsigned char* p, std::size_t n) {
  while (n > 0) {
    long r = platform::calls().write_file(c.handle, p, n);
    if (r < 0) return refusal(c, r);
    if (r == 0) return {err::disk_full, true};
    c.out().handed += r;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

// Staging ends for the channel: the bytes a sector at a time would have sent by now go out, into
// the room reserved for them, the room left past the end is freed, and the buffer holds what the
// sectors would leave waiting.
Failure leave_staging(TextChannel& c) {
  OutputState& out = c.out();
  out.sink = Sink::sectors;
  Failure f;
  if (out.ahead > 0) {
    auto n = static_cast<std::size_t>(out.ahead);
    f = send_reserved(c, out.buffer.get(), n);
    std::memmove(out.buffer.get(), out.buffer.get() + n, static_cast<std::size_t>(out.waiting));
    out.ahead = 0;
  }
  if (out.reserved > out.handed) platform::calls().trim_space(c.handle);
  out.reserved = 0;
  return f;
}

// Every channel goes back to a sector at a time for the rest of the run, and none opens staged.
// Each is then where it would be had it never staged, so a full disk or the file-size limit is
// met where it would be.
void stop_staging() {
  table.reserving = false;
  TextChannel* failed = nullptr;
  Failure failure;
  for (TextChannel& c : table.channels) {
    if (c.mode() != Mode::output || c.out().sink != Sink::staged) continue;
    if (Failure f = leave_staging(c); f.error != 0 && failed == nullptr) {
      failed = &c;
      failure = f;
    }
  }
  if (failed != nullptr) fail(*failed, failure);
}

// Reserves room up to past offset `end` of the file: the next steps, never past the file-size
// limit, and only while enough stays free beside them. False when it cannot be had.
[[gnu::noinline]] bool reserve_room(TextChannel& c, long long end) {
  OutputState& out = c.out();
  const platform::Calls& os = platform::calls();
  unsigned long long limit = 0;
  if (os.file_size_limit(&limit) < 0) return false;
  long long to = (end / reserve_step + 1) * reserve_step;
  if (static_cast<unsigned long long>(to) > limit) to = static_cast<long long>(limit);
  if (to < end) return false;
  unsigned long long free = 0;
  auto more = static_cast<unsigned long long>(to - out.reserved);
  if (os.free_space(c.handle, &free) < 0 || free < spare_room || free - spare_room < more) {
    return false;
  }
  if (os.reserve_space(c.handle, out.reserved, to - out.reserved) < 0) return false;
  out.reserved = to;
  return true;
}

// A large block goes out from the front of the buffer. Were it refused or cut short, inside
// reserved room, what it did not take goes out a sector at a time like the rest.
void send_block(TextChannel& c, int block) {
  OutputState& out = c.out();
  long r =
      platform::calls().write_file(c.handle, out.buffer.get(), static_cast<std::size_t>(block));
  int taken = r > 0 ? static_cast<int>(r) : 0;
  out.handed += taken;
  out.ahead -= taken;
  std::memmove(out.buffer.get(), out.buffer.get() + taken,
               static_cast<std::size_t>(out.ahead + out.waiting));
  if (taken < block) stop_staging();
}

// The large blocks that the bytes counted as sent complete go out: the first ends where the
// blocks of the file do.
[[gnu::noinline]] void send_blocks(TextChannel& c) {
  OutputState& out = c.out();
  int block = large_block - static_cast<int>(out.handed % large_block);
  while (out.sink == Sink::staged && out.ahead >= block) {
    send_block(c, block);
    block = large_block;
  }
}

// Stages the bytes, and with `ended` a CR LF after them, as `plan` says. Where the buffer or the
// room cannot be had, every channel goes back to a sector at a time before they are put.
void stage(TextChannel& c, std::string_view bytes, bool ended, const StagePlan& plan) {
  OutputState& out = c.out();
  if (!plan.fits ||
      (!plan.in_room && !reserve_room(c, out.handed + out.ahead + plan.sectors.sent))) {
    stop_staging();
    put_by_sectors(c, bytes);
    if (ended) put_by_sectors(c, line_end);
    return;
  }
  put_staged(c, bytes, ended, plan);
}

// A staged channel's bytes. Until the file is cut they go a sector at a time; the room reserved
// then starts where the cut file ends.
void put_staged_bytes(TextChannel& c, std::string_view s) {
  OutputState& out = c.out();
  if (!out.truncate_pending) {
    stage(c, s, false, plan_staging(out, s.size()));
    return;
  }
  put_by_sectors(c, s);
  out.reserved = out.handed;
}

// ---- The writers.

// The bytes go out as the channel's sink has them go.
void put_bytes(TextChannel& c, std::string_view s) {
  if (s.empty()) return;
  switch (c.out().sink) {
    case Sink::discard:
      return;
    case Sink::device:
      return put_on_device(c, s);
    case Sink::sectors:
      return put_by_sectors(c, s);
    case Sink::staged:
      return put_staged_bytes(c, s);
  }
}

// write_text for a text that fills the sector being filled, or for a device.
[[gnu::noinline]] void write_text_the_long_way(TextChannel& c, std::string_view s, Where where) {
  ServiceCall call(where);
  put_bytes(c, s);
}

// write_line for a line that fills the sector being filled, or for a device. A line shorter than
// a sector is staged with its CR LF as one piece: for so few bytes a sector at a time sends the
// same as for the one and then the other. A longer one goes as the two.
[[gnu::noinline]] void write_line_the_long_way(TextChannel& c, std::string_view s, Where where) {
  OutputState& out = c.out();
  if (out.sink == Sink::staged && !out.truncate_pending && s.size() + 2 < disk_buffer) {
    StagePlan plan = plan_staging(out, s.size() + 2);
    // Staged at once, the line calls nothing that could fail: it needs no place of its own.
    if (plan.at_once()) {
      put_staged(c, s, true, plan);
      return;
    }
    ServiceCall call(where);
    stage(c, s, true, plan);
    return;
  }
  ServiceCall call(where);
  put_bytes(c, s);
  put_bytes(c, line_end);
  if (out.sink == Sink::device) flush_channel(c);
}

}  // namespace

void files_detail::start_output(TextChannel& c, int sector, bool in_blocks) {
  OutputState& out = c.state.emplace<OutputState>();
  bool staged = in_blocks && table.reserving;
  out.buffer.reset(new unsigned char[staged ? staging_size : static_cast<std::size_t>(sector)]);
  out.sector = sector;
  out.sink = c.device ? Sink::device : staged ? Sink::staged : Sink::sectors;
  // Only a regular file can be cut; a device, pipe or socket takes the bytes as they come.
  out.truncate_pending = c.disk_file;
}

Failure files_detail::finish_output(TextChannel& c) {
  Failure f;
  if (c.out().sink == Sink::staged) f = leave_staging(c);
  if (f.error == 0) f = flush_bytes(c);
  return f;
}

void write_text(Int16 channel, const Text& text, Where where) {
  ServiceCall::enter_leaf(where);  // as in at_end
  TextChannel& c = channel_in(Mode::output, channel);
  std::string_view s = text.view();
  // A text holds at most 32,767 bytes.
  if (static_cast<int>(s.size()) <= room_in_sector(c.out())) {
    put_in_sector(c.out(), s, false);
    return;
  }
  write_text_the_long_way(c, s, where);
}

void write_line(Int16 channel, const Text& text, Where where) {
  ServiceCall::enter_leaf(where);  // as in at_end
  TextChannel& c = channel_in(Mode::output, channel);
  std::string_view s = text.view();
  if (static_cast<int>(s.size()) + 2 <= room_in_sector(c.out())) {
    put_in_sector(c.out(), s, true);
    return;
  }
  write_line_the_long_way(c, s, where);
}

}  // namespace reframe
