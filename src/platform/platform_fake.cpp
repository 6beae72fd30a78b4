/*
 * Puts a recording table of functions in place of the platform's own and lets a test make chosen
 * calls fail. Each function in the table describes its call in a RecordedCall and hands that to
 * FakeAccess::through, which asks the plan whether to fail it, runs the forwarded or the failing
 * branch, and stores the record with its result. The functions are plain pointers without a
 * context argument, so they share the live FakePlatform through one file-level pointer. That
 * pointer must be set for as long as the recording table is in use, which fixes the order of steps
 * in the constructor and destructor.
 */
#include "platform/platform_fake.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <utility>

namespace reframe::platform {
namespace {

// The fake that lives now, or null. The functions below use it unchecked, so they may run only
// while a FakePlatform exists.
FakePlatform* active = nullptr;

}  // namespace

// Stands outside the unnamed namespace because FakePlatform befriends
// reframe::platform::FakeAccess; a struct of that name inside it would be another type, without
// access to the private members.
struct FakeAccess {
  static FaultPlan& plan() { return active->plan_; }
  // Looked up at the moment of each call, so an entry a test replaces midway takes effect from the
  // next call on.
  static Calls& forward() { return active->forward; }

  // Counts a call of this kind against the plan; true when the plan fails it.
  static bool strikes(CallKind kind) {
    FaultPlan& p = active->plan_;
    // Calls of kinds outside the plan leave the countdown alone, and a plan with nth 0 counts
    // nothing.
    if (p.nth <= 0 || std::find(p.kinds.begin(), p.kinds.end(), kind) == p.kinds.end()) {
      return false;
    }
    int n = ++active->counted_;
    // With nth 3, calls 1 and 2 pass and call 3 fails; call 4 passes again unless and_after is
    // set.
    if (n == p.nth || (p.and_after && n > p.nth)) {
      active->fired_ = true;
      return true;
    }
    return false;
  }

  // Records the call and hands back its result: `fail` when the plan strikes it, `pass` (the
  // forwarded call) otherwise.
  template <typename Pass, typename Fail>
  static long through(RecordedCall call, Pass&& pass, Fail&& fail) {
    // Decided once per call, before either branch runs, since asking advances the countdown.
    call.injected = strikes(call.kind);
    call.result = call.injected ? static_cast<long>(fail()) : static_cast<long>(pass());
    // The opens have no handle until they return. A failed open therefore records its negative
    // result as fd.
    if (call.kind == CallKind::open_file || call.kind == CallKind::open_controlling_terminal) {
      call.fd = static_cast<Handle>(call.result);
    }
    // Stored after the call has run, so the record holds the final result.
    active->recorded_.push_back(std::move(call));
    return active->recorded_.back().result;
  }

  // The usual failure: forward is not reached, so output arguments stay as the caller left them. A
  // plan with disk_full, which is 8, returns -8.
  template <typename Pass>
  static long through(RecordedCall call, Pass&& pass) {
    return through(std::move(call), std::forward<Pass>(pass), [] { return failure(plan().error); });
  }
};

namespace {

using A = FakeAccess;

RecordedCall on(CallKind kind, Handle fd = no_handle) {
  RecordedCall call;
  call.kind = kind;
  call.fd = fd;
  return call;
}

Handle fake_open(const char* path, OpenMode mode) {
  RecordedCall call = on(CallKind::open_file);
  // Copied into a string, so the record outlives the caller's buffer; path must not be null.
  call.path = path;
  call.mode = mode;
  return static_cast<Handle>(
      A::through(std::move(call), [&] { return A::forward().open_file(path, mode); }));
}

long fake_read(Handle fd, void* buffer, unsigned long count) {
  RecordedCall call = on(CallKind::read_file, fd);
  call.count = count;
  return A::through(std::move(call), [&] { return A::forward().read_file(fd, buffer, count); });
}

long fake_write(Handle fd, const void* buffer, unsigned long count) {
  RecordedCall call = on(CallKind::write_file, fd);
  call.count = count;
  return A::through(
      std::move(call), [&] { return A::forward().write_file(fd, buffer, count); },
      [&]() -> long {
        const FaultPlan& p = A::plan();
        if (!p.short_write) return failure(p.error);
        // At least one byte is held back, so the write really is short: of 10 bytes offered, a
        // short_count of 4 passes on 4 and a short_count of 20 passes on 9. The test for count 0
        // keeps the unsigned subtraction from wrapping round to a huge number.
        unsigned long taken = std::min(p.short_count, count > 0 ? count - 1 : 0);
        // Nothing to pass on, as when one byte is offered: the caller gets 0 and forward is not
        // called.
        if (taken == 0) return 0;
        return A::forward().write_file(fd, buffer, taken);
      });
}

int fake_close(Handle fd) {
  return static_cast<int>(A::through(
      on(CallKind::close_file, fd), [&] { return A::forward().close_file(fd); },
      [&] {
        // The result of the forwarded close is dropped; the caller sees the planned reason
        // although the handle has been given up.
        A::forward().close_file(fd);
        return failure(A::plan().error);
      }));
}

int fake_handle_kind(Handle fd, HandleKind* kind) {
  return static_cast<int>(A::through(on(CallKind::handle_kind, fd),
                                     [&] { return A::forward().handle_kind(fd, kind); }));
}

int fake_truncate(Handle fd) {
  return static_cast<int>(
      A::through(on(CallKind::truncate_file, fd), [&] { return A::forward().truncate_file(fd); }));
}

int fake_reserve_space(Handle fd, long long offset, long long length) {
  RecordedCall call = on(CallKind::reserve_space, fd);
  call.offset = offset;
  call.count = static_cast<unsigned long>(length);
  return static_cast<int>(
      A::through(std::move(call), [&] { return A::forward().reserve_space(fd, offset, length); }));
}

int fake_trim_space(Handle fd) {
  return static_cast<int>(
      A::through(on(CallKind::trim_space, fd), [&] { return A::forward().trim_space(fd); }));
}

int fake_free_space(Handle fd, unsigned long long* bytes) {
  return static_cast<int>(
      A::through(on(CallKind::free_space, fd), [&] { return A::forward().free_space(fd, bytes); }));
}

int fake_file_size_limit(unsigned long long* bytes) {
  return static_cast<int>(A::through(on(CallKind::file_size_limit),
                                     [&] { return A::forward().file_size_limit(bytes); }));
}

// The letter is not recorded, so a test can count these lookups but cannot tell from the record
// which drive was asked for.
int fake_find_drive(char letter, Drive* drive) {
  return static_cast<int>(
      A::through(on(CallKind::find_drive), [&] { return A::forward().find_drive(letter, drive); }));
}

int fake_list_directory(const char* path, std::vector<std::string>* names) {
  RecordedCall call = on(CallKind::list_directory);
  call.path = path;
  return static_cast<int>(
      A::through(std::move(call), [&] { return A::forward().list_directory(path, names); }));
}

int fake_file_identity(Handle fd, FileIdentity* identity) {
  return static_cast<int>(A::through(on(CallKind::file_identity, fd),
                                     [&] { return A::forward().file_identity(fd, identity); }));
}

int fake_lock_file(Handle fd, bool exclusive) {
  RecordedCall call = on(CallKind::lock_file, fd);
  call.flags = exclusive ? 1 : 0;
  return static_cast<int>(
      A::through(std::move(call), [&] { return A::forward().lock_file(fd, exclusive); }));
}

// A planned failure returns a negative number, not 0. To have a handle reported as no terminal,
// replace forward.is_terminal.
int fake_is_terminal(Handle fd) {
  return static_cast<int>(
      A::through(on(CallKind::is_terminal, fd), [&] { return A::forward().is_terminal(fd); }));
}

int fake_get_modes(Handle fd, TerminalModes* modes) {
  return static_cast<int>(
      A::through(on(CallKind::get_modes, fd), [&] { return A::forward().get_modes(fd, modes); }));
}

int fake_set_modes(Handle fd, const TerminalModes* modes) {
  return static_cast<int>(
      A::through(on(CallKind::set_modes, fd), [&] { return A::forward().set_modes(fd, modes); }));
}

int fake_start_screen(Handle fd, TerminalModes* found) {
  return static_cast<int>(A::through(on(CallKind::start_screen, fd),
                                     [&] { return A::forward().start_screen(fd, found); }));
}

int fake_end_screen(Handle fd, const TerminalModes* found) {
  return static_cast<int>(
      A::through(on(CallKind::end_screen, fd), [&] { return A::forward().end_screen(fd, found); }));
}

int fake_window_size(Handle fd, int* columns, int* rows) {
  return static_cast<int>(A::through(on(CallKind::window_size, fd),
                                     [&] { return A::forward().window_size(fd, columns, rows); }));
}

int fake_discard_input(Handle fd) {
  return static_cast<int>(
      A::through(on(CallKind::discard_input, fd), [&] { return A::forward().discard_input(fd); }));
}

// A timeout (0) can come only from forward; the plan can produce just a negative failure. The
// timeout asked for is not recorded.
int fake_wait_readable(Handle fd, int timeout_ms) {
  return static_cast<int>(A::through(on(CallKind::wait_readable, fd),
                                     [&] { return A::forward().wait_readable(fd, timeout_ms); }));
}

Handle fake_open_controlling_terminal() {
  return static_cast<Handle>(A::through(on(CallKind::open_controlling_terminal),
                                        [&] { return A::forward().open_controlling_terminal(); }));
}

// Clock readings are recorded like other calls, so code that polls the clock lengthens the record.
long long fake_clock_us() {
  return A::through(on(CallKind::clock_us), [&] { return A::forward().clock_us(); });
}

// Designated initialisers must follow the order of the members in Calls. An entry left out would
// be a null pointer.
constexpr Calls fake_table{
    .open_file = fake_open,
    .read_file = fake_read,
    .write_file = fake_write,
    .close_file = fake_close,
    .handle_kind = fake_handle_kind,
    .truncate_file = fake_truncate,
    .reserve_space = fake_reserve_space,
    .trim_space = fake_trim_space,
    .free_space = fake_free_space,
    .file_size_limit = fake_file_size_limit,
    .find_drive = fake_find_drive,
    .list_directory = fake_list_directory,
    .file_identity = fake_file_identity,
    .lock_file = fake_lock_file,
    .is_terminal = fake_is_terminal,
    .get_modes = fake_get_modes,
    .set_modes = fake_set_modes,
    .start_screen = fake_start_screen,
    .end_screen = fake_end_screen,
    .window_size = fake_window_size,
    .discard_input = fake_discard_input,
    .wait_readable = fake_wait_readable,
    .open_controlling_terminal = fake_open_controlling_terminal,
    .clock_us = fake_clock_us,
};

// Each kind stands at the place of its entry in Calls, and there are as many kinds as entries
// (clock_us is the last of both), so that a call recorded under a kind is the call of that
// entry: an entry added to one and not to the other stops the build here.
#define KIND_AT_ITS_ENTRY(name)                                                                \
  static_assert(                                                                               \
      offsetof(Calls, name) == static_cast<std::size_t>(CallKind::name) * sizeof(Calls::name), \
      "CallKind::" #name " is not at the place of its entry in Calls")
// For example, close_file is kind 3, so with pointers of 8 bytes its entry must lie at offset 24.
KIND_AT_ITS_ENTRY(open_file);
KIND_AT_ITS_ENTRY(read_file);
KIND_AT_ITS_ENTRY(write_file);
KIND_AT_ITS_ENTRY(close_file);
KIND_AT_ITS_ENTRY(handle_kind);
KIND_AT_ITS_ENTRY(truncate_file);
KIND_AT_ITS_ENTRY(reserve_space);
KIND_AT_ITS_ENTRY(trim_space);
KIND_AT_ITS_ENTRY(free_space);
KIND_AT_ITS_ENTRY(file_size_limit);
KIND_AT_ITS_ENTRY(find_drive);
KIND_AT_ITS_ENTRY(list_directory);
KIND_AT_ITS_ENTRY(file_identity);
KIND_AT_ITS_ENTRY(lock_file);
KIND_AT_ITS_ENTRY(is_terminal);
KIND_AT_ITS_ENTRY(get_modes);
KIND_AT_ITS_ENTRY(set_modes);
KIND_AT_ITS_ENTRY(start_screen);
KIND_AT_ITS_ENTRY(end_screen);
KIND_AT_ITS_ENTRY(window_size);
KIND_AT_ITS_ENTRY(discard_input);
KIND_AT_ITS_ENTRY(wait_readable);
KIND_AT_ITS_ENTRY(open_controlling_terminal);
KIND_AT_ITS_ENTRY(clock_us);
#undef KIND_AT_ITS_ENTRY
// The checks above look only at entries they name; the total size also catches an entry added to
// Calls after clock_us.
static_assert(sizeof(Calls) ==
                  (static_cast<std::size_t>(CallKind::clock_us) + 1) * sizeof(Calls::clock_us),
              "Calls has an entry that CallKind lacks, or CallKind a kind that Calls lacks");

}  // namespace

// Forwarding starts from the real table, not from whatever table was in use before.
FakePlatform::FakePlatform() : forward(real_calls()) {
  // Two fakes at once would record into each other; that is a broken test, not a fault to
  // recover from.
  if (active != nullptr) std::abort();
  // Set before the table goes in, so that the first call through it finds its fake.
  active = this;
  use_calls(fake_table);
}

// The reverse of the constructor: the recording table goes out of use before the pointer is
// cleared. The real calls come back even if another table was in use earlier.
FakePlatform::~FakePlatform() {
  restore_real_calls();
  active = nullptr;
}

// The record of earlier calls is kept; only the countdown and fired() start afresh. A default
// FaultPlan switches faults off.
void FakePlatform::plan(const FaultPlan& plan) {
  plan_ = plan;
  counted_ = 0;
  fired_ = false;
}

// Counts what the record holds, failed calls included. Clearing the record lowers this number but
// leaves the plan's countdown where it was.
std::size_t FakePlatform::count(CallKind kind) const {
  return static_cast<std::size_t>(std::count_if(
      recorded_.begin(), recorded_.end(), [&](const RecordedCall& c) { return c.kind == kind; }));
}

// Usable only while a FakePlatform lives, since its functions reach their state through the active
// fake.
const Calls& FakePlatform::table() {
  return fake_table;
}

}  // namespace reframe::platform
