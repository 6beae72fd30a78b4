// A fake platform for tests. While a FakePlatform lives, every platform call goes through it: it
// is recorded, then either failed as the fault plan says or passed on to `forward`, a table that
// starts as the real one and whose entries a test may replace one by one.
//
//   FakePlatform fake;                                   // in place from here
//   fake.forward.is_terminal = [](Handle) { return 1; };  // override one entry
//   fake.plan({{CallKind::write_file}, 3, false, Reason::disk_full});  // the third write fails
//   ...                                                  // real calls again once it goes
//
// Only one FakePlatform may live at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace reframe::platform {

/// One kind for each entry of Calls, of its name and in its order: the build checks it.
enum class CallKind : std::uint8_t {
  open_file,
  read_file,
  write_file,
  close_file,
  handle_kind,
  truncate_file,
  reserve_space,
  trim_space,
  free_space,
  file_size_limit,
  find_drive,
  list_directory,
  file_identity,
  lock_file,
  is_terminal,
  get_modes,
  set_modes,
  start_screen,
  end_screen,
  window_size,
  discard_input,
  wait_readable,
  open_controlling_terminal,
  clock_us,
};

/// One call as the fake saw it.
struct RecordedCall {
  CallKind kind = CallKind::open_file;
  Handle fd = no_handle;           // the handle the call was about; the new one for the opens
  std::string path;                // open_file, list_directory
  OpenMode mode = OpenMode::read;  // open_file
  int flags = 0;                   // lock_file: 1 for an exclusive lock
  unsigned long count = 0;         // bytes asked for: read_file, write_file, reserve_space
  long long offset = 0;            // reserve_space
  long result = 0;                 // what the caller got back
  bool injected = false;           // the plan failed this call
};

/// A countdown over chosen kinds of calls: the nth of them fails (and every later one as well
/// when `and_after` is set). A failed call returns failure(error) without reaching `forward`,
/// except close_file, which closes the handle all the same (on Linux a descriptor is gone whatever
/// close returns). With `short_write`, a failed write_file instead passes on only `short_count`
/// bytes (fewer than offered) and returns what was taken.
struct FaultPlan {
  std::vector<CallKind> kinds;
  int nth = 0;  // 1 is the first counted call; 0 fails nothing
  bool and_after = false;
  Reason error = Reason::device_io;
  bool short_write = false;
  unsigned long short_count = 0;
};

class FakePlatform {
 public:
  /// Puts the fake in place of the platform.
  FakePlatform();
  /// Puts the real calls back.
  ~FakePlatform();
  FakePlatform(const FakePlatform&) = delete;
  FakePlatform& operator=(const FakePlatform&) = delete;

  /// Where calls that are not failed go; replace entries to fake them.
  Calls forward;

  /// Starts a new countdown; the calls counted so far do not count.
  void plan(const FaultPlan& plan);
  /// True once the plan has failed a call.
  bool fired() const { return fired_; }

  const std::vector<RecordedCall>& recorded() const { return recorded_; }
  /// How many calls of this kind were made.
  std::size_t count(CallKind kind) const;
  void clear_record() { recorded_.clear(); }

  /// The recording table, for use_calls after a restore_real_calls.
  static const Calls& table();

 private:
  friend struct FakeAccess;
  std::vector<RecordedCall> recorded_;
  FaultPlan plan_;
  int counted_ = 0;
  bool fired_ = false;
};

}  // namespace reframe::platform
