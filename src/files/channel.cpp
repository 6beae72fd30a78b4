// The table of channels: opening a channel, with the claim on its file and the errors that the
// operating system's reasons map onto, and closing them all. Reading is in input.cpp, writing in
// output.cpp; the state they share, and its invariants, in channel_state.h.
#include "files/channel.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <string_view>
#include <utility>

#include "errors/raise.h"
#include "files/channel_state.h"
#include "files/name.h"
#include "files/reasons.h"
#include "platform/platform.h"

namespace reframe {
namespace files_detail {

TextChannel no_channel{std::in_place_type<std::monostate>};
ChannelTable table;

bool table_holds(Int16 number) {
  const TextChannel* c = table.by_number[number];
  return c == &no_channel || (c->number == number && c->mode() != Mode::none);
}

TextChannel* find_channel(Int16 number) {
  TextChannel* c = number >= 1 && number <= 255 ? table.by_number[number] : &no_channel;
  return c == &no_channel ? nullptr : c;
}

TextChannel& channel_for(Int16 number, Mode mode) {
  TextChannel* c = find_channel(number);
  if (c == nullptr || c->mode() != mode) raise_error(err::illegal_function_call);
  return *c;
}

// A disk file gives its bytes at once; anything else may keep the program waiting.
void before_a_read(const TextChannel& c) {
  if (table.before_wait != nullptr && !c.disk_file &&
      platform::calls().wait_readable(c.handle, 0) != 1) {
    table.before_wait();
  }
}

}  // namespace files_detail

namespace {

using namespace files_detail;

void before_an_open() {
  if (table.before_wait != nullptr) table.before_wait();
}

// More than a run ever keeps; past it (channels opened and closed while one stays open) a handle
// is closed when its channel goes.
constexpr std::size_t most_kept = 256;

// Frees the channel's number. Its handle is kept, to be closed with the others once no channel
// is left (close_kept); `report` tells whether a refused close is to be raised then. The handles
// of channels released while others are still open each keep their file, and the lock on it,
// until the last channel is gone: a run that let NAME.fil go before update_.bat would let another
// run take NAME.fil in between, only to be refused update_.bat.
void release(const TextChannel& c, bool report = false) {
  std::vector<KeptHandle>& kept = table.kept_handles;
  if (c.handle >= 0) {
    if (kept.size() < kept.capacity()) {
      // In the order of the opens, for close_kept to close the last opened first.
      auto at = std::find_if(kept.begin(), kept.end(),
                             [&](const KeptHandle& k) { return k.opened > c.opened; });
      kept.insert(at, {c.handle, c.opened, c.device, report});
    } else {
      platform::calls().close_file(c.handle);
    }
  }
  table.by_number[c.number] = &no_channel;
  table.channels.remove_if([&](const TextChannel& x) { return &x == &c; });
}

// The error for a refused call of an open for `mode`, or about the handle it gave.
int open_error(long r, Mode mode) {
  return error_for(platform::reason_of(r),
                   mode == Mode::input ? Refused::input_open : Refused::output_open);
}

// A read, write or close refused with `r`, on a device or a file.
Failure refusal_on(bool device, long r) {
  platform::Reason reason = platform::reason_of(r);
  // No room: the channel goes first, as at the short write that a full disk gives.
  return {error_for(reason, device ? Refused::device_transfer : Refused::disk_transfer),
          reason == platform::Reason::disk_full};
}

// Once no channel is left, the handles kept go, the last opened first: the outputs before the
// source, update_.bat before NAME.fil, the reverse of the order their locks were taken in.
// A full disk may show only here; a refused close counts as a refused write. A close that fails
// is done with before its error is raised, so calling this again closes the rest.
void close_kept() {
  std::vector<KeptHandle>& kept = table.kept_handles;
  while (!kept.empty()) {
    KeptHandle k = kept.back();
    kept.pop_back();
    int r = platform::calls().close_file(k.handle);
    if (r < 0 && k.report) raise_error(refusal_on(k.device, r).error);
  }
}

Mode mode_of(const Text& mode_text) {
  std::string_view m = mode_text.view();
  if (!m.empty()) {
    if (m[0] == 'i' || m[0] == 'I') return Mode::input;
    if (m[0] == 'o' || m[0] == 'O') return Mode::output;
  }
  raise_error(err::illegal_function_call);
}

// True when standard output or standard error is on this file; one that cannot be told counts
// as on it when `unknown_counts`.
bool standard_handle_on(const platform::FileIdentity& identity, bool unknown_counts) {
  for (int fd : {1, 2}) {
    platform::FileIdentity other;
    int r = platform::calls().file_identity(fd, &other);
    if (r < 0 ? unknown_counts : other == identity) return true;
  }
  return false;
}

// True when a lock refused for `reason` is no claim of another's: a file system without locks is
// used without them. A handle that only looks cannot always take the lock that a writer's handle
// takes (where locks are emulated over the network, a writer's lock wants a handle open for
// writing): what it is refused for then but another's hold counts as no lock found.
bool no_lock_held(platform::Reason reason, bool looking) {
  using platform::Reason;
  if (reason == Reason::not_supported) return true;
  return looking && (reason == Reason::other || reason == Reason::device_io);
}

// Claims a disk file for a channel. A file that an open channel already has, when either of the
// two writes it, would be cut while it is read or written twice over: through a link, a run
// could destroy its own source. The console writes standard output and standard error all along,
// so a file that either of them is on is refused too: the dots and the echo would take the place
// of the script, or feed back into the source. Such a file, and one that another program holds
// locked against this use, is refused before anything is cut, and its handle closed. A run that
// only checks writes no console stream: there standard output is its report alone. `looking`:
// the handle only looks at the file, for a run that only checks.
platform::FileIdentity claim_disk_file(platform::Handle handle, Mode mode, bool looking = false) {
  platform::FileIdentity identity;
  int error = 0;
  if (int r = platform::calls().file_identity(handle, &identity); r < 0) {
    error = open_error(r, mode);
  } else if (std::any_of(table.channels.begin(), table.channels.end(), [&](const TextChannel& c) {
               return c.disk_file && c.identity == identity &&
                      (c.mode() == Mode::output || mode == Mode::output);
             })) {
    error = err::permission_denied;
  } else if (run_effects() == RunEffects::all && standard_handle_on(identity, false)) {
    error = err::permission_denied;
  } else if (r = platform::calls().lock_file(handle, mode == Mode::output);
             r < 0 && !no_lock_held(platform::reason_of(r), looking)) {
    // Held by another is a sharing violation.
    error = open_error(r, mode);
  }
  if (error != 0) {
    platform::calls().close_file(handle);
    raise_error(error);
  }
  return identity;
}

platform::Handle open_for_input(const NormalName& normal) {
  before_an_open();
  platform::Handle fd = platform::calls().open_file(normal.path.c_str(), platform::OpenMode::read);
  if (fd >= 0) return fd;
  if (platform::reason_of(fd) == platform::Reason::file_not_found) {
    raise_error(normal.directory_missing ? err::path_not_found : err::file_not_found);
  }
  raise_error(open_error(fd, Mode::input));
}

// The error of an open for output refused with `r`. A missing file is created, so a missing entry
// can only be a directory of the path.
int output_open_error(long r) {
  return platform::reason_of(r) == platform::Reason::file_not_found ? err::path_not_found
                                                                    : open_error(r, Mode::output);
}

// An existing file is opened as it is, its contents kept until the first flush; a missing one is
// created with the name as formed.
platform::Handle open_for_output(const NormalName& normal) {
  before_an_open();
  platform::Handle fd = platform::calls().open_file(normal.path.c_str(), platform::OpenMode::write);
  if (fd >= 0) return fd;
  raise_error(output_open_error(fd));
}

// Enters the channel just made, last in `channels`, into the table.
void enter(Int16 number, platform::Handle handle) {
  TextChannel& c = table.channels.back();
  c.number = number;
  c.opened = ++table.opens;
  c.handle = handle;
  table.by_number[number] = &c;
}

// An output channel with outputs discarded: nothing is created and nothing written, but the open
// is foretold. The name is checked; the user's rights are tested on the file, or on the directory
// that a missing one would be created in (and, where share modes make the claims, against other
// programs' holds); a directory is refused; and a file that exists is claimed as a real open
// claims it, so that an output that is the source or the other output, or that another run
// holds, is refused all the same. Only a disk file is kept open, for its claim.
void open_keeping_nothing(Int16 channel, const NormalName& normal) {
  if (normal.directory_missing) raise_error(err::path_not_found);
  // The rights first: where share modes make the claims, the look below must not stand in the
  // test's way.
  if (int r = platform::calls().test_access(normal.path.c_str(), platform::OpenMode::write);
      r < 0) {
    raise_error(output_open_error(r));
  }
  platform::Handle handle =
      platform::calls().open_file(normal.path.c_str(), platform::OpenMode::look);
  platform::HandleKind kind = platform::HandleKind::other;
  if (handle >= 0 && platform::calls().handle_kind(handle, &kind) < 0) {
    kind = platform::HandleKind::other;
  }
  if (kind == platform::HandleKind::directory) {
    if (handle >= 0) platform::calls().close_file(handle);
    raise_error(err::path_file_access_error);
  }
  platform::FileIdentity identity;
  if (kind == platform::HandleKind::regular) {
    identity = claim_disk_file(handle, Mode::output, true);
  } else if (handle >= 0) {
    platform::calls().close_file(handle);
    handle = platform::no_handle;
  }
  TextChannel& c = table.channels.emplace_back();
  c.disk_file = handle >= 0;
  c.identity = identity;
  c.state.emplace<OutputState>().sink = Sink::discard;
  enter(channel, handle);
}

// Opens the file of a channel and enters the channel into the table.
void open_file_channel(Int16 channel, Mode mode, const NormalName& normal) {
  platform::Handle handle = mode == Mode::input ? open_for_input(normal) : open_for_output(normal);
  try {
    // A directory opens for reading without complaint; it is refused here, before any output
    // of the run is opened, rather than at its first read.
    platform::HandleKind kind{};
    int r = platform::calls().handle_kind(handle, &kind);
    if (r < 0 || kind == platform::HandleKind::directory) {
      platform::calls().close_file(handle);
      raise_error(r < 0 ? open_error(r, mode) : err::path_file_access_error);
    }
    bool disk_file = kind == platform::HandleKind::regular;
    platform::FileIdentity identity;
    if (disk_file) identity = claim_disk_file(handle, mode);
    bool device = kind == platform::HandleKind::character_device;
    // A file that this run writes as well is read and written as it is at each sector. Another
    // channel that writes it cannot have it (claim_disk_file refuses that); standard output or
    // standard error can while a run only checks, or when it cannot be told.
    bool in_blocks = disk_file && !standard_handle_on(identity, true);
    int unit = device ? 1 : in_blocks && mode == Mode::input ? large_block : disk_buffer;

    // A run whose channels are all closed starts afresh.
    if (table.channels.empty()) table.reserving = true;
    TextChannel& c = table.channels.emplace_back();
    c.device = device;
    c.disk_file = disk_file;
    c.identity = identity;
    try {
      if (mode == Mode::input) {
        start_input(c, unit);
      } else {
        start_output(c, unit, in_blocks);
      }
    } catch (const std::bad_alloc&) {
      table.channels.pop_back();
      throw;
    }
    enter(channel, handle);
  } catch (const std::bad_alloc&) {
    if (handle >= 0) platform::calls().close_file(handle);
    throw;
  }
}

// Flushes the channel and releases it; its handle is closed with the others (close_kept).
void close_channel(TextChannel& c) {
  Failure f;
  if (c.mode() == Mode::output) f = finish_output(c);
  release(c, f.error == 0);
  if (f.error != 0) raise_error(f.error);
}

// A run whose opens do not all succeed writes nothing: the outputs opened before the refused one
// are given up as they were found, never cut; one that this run created stays, empty. A refusal
// with "Permission denied" may well meet another run, that writes those very outputs: their
// handles, and locks, are kept to the end.
void give_up_outputs() {
  for (auto it = table.channels.begin(); it != table.channels.end();) {
    TextChannel& c = *it++;
    if (c.mode() != Mode::output) continue;
    c.out().truncate_pending = false;
    release(c);
  }
}

}  // namespace

namespace files_detail {

Failure refusal(const TextChannel& c, long r) {
  return refusal_on(c.device, r);
}

// A channel released by its failure while others stay open keeps its handle until they go; when
// it was the last, its handle goes with the rest at once.
void fail(TextChannel& c, Failure f) {
  if (f.release) {
    release(c);
    if (table.channels.empty()) close_kept();
  }
  raise_error(f.error);
}

}  // namespace files_detail

void open_channel(const Text& mode_text, Int16 channel, const Text& name, Int16 record_length,
                  Where where) {
  ServiceCall call(where);
  Mode mode = mode_of(mode_text);
  if (channel < 1 || channel > 255 || record_length != -1 || find_channel(channel) != nullptr) {
    raise_error(err::illegal_function_call);
  }
  try {
    try {
      if (table.kept_handles.capacity() < most_kept) table.kept_handles.reserve(most_kept);
      NormalName normal = normalise_file_name(name);
      if (normal.wildcard) raise_error(err::bad_file_name);
      if (mode == Mode::output && run_effects() == RunEffects::none) {
        open_keeping_nothing(channel, normal);
      } else {
        open_file_channel(channel, mode, normal);
      }
    } catch (const std::bad_alloc&) {
      raise_error(err::out_of_memory);
    }
  } catch (const ProgramEnd&) {
    give_up_outputs();
    throw;
  }
  REFRAME_ASSERT(table_holds(channel));
}

// A channel that fails is released before its error is raised, so the ends of the program can
// call this again to close the rest.
void close_all(Where where) {
  ServiceCall call(where);
  while (!table.channels.empty())
    close_channel(table.channels.front());
  close_kept();
}

bool any_channel_open() {
  return !table.channels.empty() || !table.kept_handles.empty();
}

void reset_channels() {
  for (const TextChannel& c : table.channels) {
    if (c.handle >= 0) platform::calls().close_file(c.handle);
  }
  for (const KeptHandle& k : table.kept_handles)
    platform::calls().close_file(k.handle);
  table = ChannelTable{};
}

void set_before_wait(void (*hook)()) {
  table.before_wait = hook;
}

long lines_read(Int16 channel) {
  TextChannel* c = find_channel(channel);
  return c != nullptr && c->mode() == Mode::input ? c->in().lines_read : 0;
}

}  // namespace reframe
