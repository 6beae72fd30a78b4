// Countdown fault simulation over a whole run, in this process on the fake platform with both
// standard handles redirected: the source of two converted files is converted once without a
// fault, then once for every open, identity, lock, read, write, cut and close that the run makes
// for a file channel and every way that call can fail. Each such run must end with status 255 and
// the report of the error that the failure maps to; each output must hold exactly the bytes handed
// to its channel before the failing call, and the failing output exactly what the platform took.
// How far the run had got at each call is told by the run itself, through its onlooker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/console.h"
#include "conversion/conversion.h"
#include "errors/raise.h"
#include "files/channel.h"
#include "files/channel_state.h"
#include "platform/platform_fake.h"
#include "program/ends.h"
#include "support/in_process.h"
#include "support/run.h"
#include "support/sources.h"

namespace reframe {
namespace {

using reframe::testing::no_controlling_terminal;
using reframe::testing::no_terminal;
using reframe::testing::start_and_run_told;

using platform::CallKind;
using platform::failure;
using platform::FakePlatform;
using platform::FaultPlan;
using platform::Reason;
using platform::RecordedCall;
using testing::blanks;
using testing::field;
using testing::head;
using testing::key;
using testing::TempDir;

// ---- The fixture: each source line with what the conversion makes of it.

struct Row {
  std::string source;
  std::optional<std::string> converted;  // its line in SHOP.fil
  std::string entry_label;               // the file whose update_.bat entry it writes, if any
};

Row kept(const std::string& line) {
  return {line, line, ""};
}
Row dropped(const std::string& line) {
  return {line, std::nullopt, ""};
}

// Two converted files, then one with another driver, which ends the run before the rest of the
// source is read. SHOP.fil grows past two buffers, so it is written while the source is still
// being read; the source takes several reads.
std::vector<Row> fixture() {
  const std::string record = testing::record_line();
  const std::string end_record = testing::end_record_line();
  const std::string end_file = testing::end_file_line();
  return {
      dropped("  PROGRAM"),
      dropped("  MAP"),
      dropped("  END"),
      dropped(""),
      {head("Customer", "FILE,DRIVER('Clarion'),PRE(CUS),CREATE,THREAD"),
       head("Customer", "FILE,PRE(CUS),CREATE"), "Customer"},
      {key("CustomerNumberKey", "KEY(CUS:Number),NOCASE,OPT"),
       key("NewField_1", "KEY(CUS:Number),NOCASE,OPT"), ""},
      kept(record),
      kept(field("Number", "LONG")),
      kept(field("Name", "STRING(40)")),
      {field("ShippingAddressLine1", "STRING(40)"), field("NewField_2", "STRING(40)"), ""},
      {field("ShippingAddressLine2", "STRING(40)"), field("NewField_3", "STRING(40)"), ""},
      dropped(field("Remark::Old", "STRING(10)")),
      kept(field("City", "STRING(30)")),
      {field("PostalCodeOfTheTown", "STRING(10)"), field("NewField_4", "STRING(10)"), ""},
      kept(field("Telephone", "STRING(20)")),
      {field("CreditLimitInDollars", "DECIMAL(9,2)"), field("NewField_5", "DECIMAL(9,2)"), ""},
      kept(end_record),
      {end_file + "   ", end_file, ""},
      kept(""),
      dropped(""),
      {head("Orders", "FILE,DRIVER('Clarion'),PRE(ORD),THREAD,RECLAIM"),
       head("Orders", "FILE,PRE(ORD),RECLAIM"), "Orders"},
      {key("OrderNumberKey", "KEY(ORD:Number),NOCASE,OPT,PRIMARY"),
       key("NewField_6", "KEY(ORD:Number),NOCASE,OPT,PRIMARY"), ""},
      {key("OrderCustomerKey", "KEY(ORD:Customer,ORD:OrderDate),DUP,NOCASE"),
       key("NewField_7", "KEY(ORD:Customer,ORD:OrderDate),DUP,NOCASE"), ""},
      kept(record),
      kept(field("Number", "LONG")),
      kept(field("Customer", "LONG")),
      kept(field("OrderDate", "LONG")),
      kept(field("Total", "DECIMAL(9,2)")),
      {field("DeliveryInstructions", "STRING(60)"), field("NewField_8", "STRING(60)"), ""},
      dropped(field("Note::Internal", "STRING(60)")),
      {field("InvoiceAddressLine1", "STRING(40)"), field("NewField_9", "STRING(40)"), ""},
      {field("InvoiceAddressLine2", "STRING(40)"), field("NewField_10", "STRING(40)"), ""},
      kept(end_record),
      kept(end_file),
      kept(""),
      dropped(head("Archive", "FILE,DRIVER('ASCII'),PRE(ARC)")),
      dropped(record),
      dropped(field("Line", "STRING(80)")),
      dropped(end_record),
      dropped(end_file),
      dropped(""),
      dropped("  CODE"),
      dropped("  OPEN(Customer)"),
      dropped("  OPEN(Orders)"),
      dropped("  OPEN(Archive)"),
      dropped("  RETURN"),
  };
}

std::string entry_for(const std::string& label) {
  return testing::crlf_lines(testing::script_entry(label, "SHOP"));
}

// ---- What the run hands to its output channels, in order.

enum class Output { fil, bat };
constexpr Output outputs[] = {Output::fil, Output::bat};
const char* file_name(Output o) {
  return o == Output::fil ? "SHOP.fil" : "update_.bat";
}

struct Handing {
  Output output;
  std::string bytes;
};

struct Model {
  std::string source;
  std::vector<Handing> handings;  // the header, then what each row hands, row by row
};

Model model_of(const std::vector<Row>& rows) {
  Model m;
  m.handings.push_back({Output::bat, "@echo off\r\n"});
  for (const Row& row : rows) {
    m.source += row.source + "\r\n";
    if (!row.entry_label.empty()) m.handings.push_back({Output::bat, entry_for(row.entry_label)});
    if (row.converted) m.handings.push_back({Output::fil, *row.converted + "\r\n"});
  }
  return m;
}

// The bytes of `o` among the first `count` handings.
std::string handed(const Model& m, Output o, std::size_t count) {
  std::string bytes;
  for (std::size_t i = 0; i < count; ++i) {
    if (m.handings[i].output == o) bytes += m.handings[i].bytes;
  }
  return bytes;
}

// ---- Running the program in this process.

std::string out;  // what the program wrote to descriptor 1
FakePlatform* active_fake = nullptr;
// For each handing in turn, how many calls the fake had recorded once it was complete.
std::vector<std::size_t>* handings_told = nullptr;
int opens_told = 0;

// The run's onlooker. The header follows the third open at once, with no event of its own; its
// eleven bytes wait in the buffer, so no call is made before it is complete.
struct HandingNotes : Onlooker {
  static void note() { handings_told->push_back(active_fake->recorded().size()); }
  void opened(Int16) override {
    if (++opens_told == 3) note();
  }
  void entry(long, const Text&) override { note(); }
  void line_written(long, const Text&) override { note(); }
};
void start_and_note_handings(int argc, char** argv) {
  HandingNotes notes;
  start_and_run_told(argc, argv, &notes);
}
int failing_fd_after_fault = -1;  // the compound case: writes here fail once the plan has fired

long capture(int fd, const void* bytes, unsigned long count) {
  if (fd == 1) {
    out.append(static_cast<const char*>(bytes), count);
    return static_cast<long>(count);
  }
  if (fd == failing_fd_after_fault && active_fake->fired()) return failure(Reason::disk_full);
  return platform::real_calls().write_file(fd, bytes, count);
}
// Set for a failure whose handle is then refused its close as well.
bool close_fails_after_fault = false;
int close_after_fault(int fd) {
  int r = platform::real_calls().close_file(fd);
  if (!close_fails_after_fault || !active_fake->fired()) return r;
  for (const RecordedCall& c : active_fake->recorded()) {
    if (c.injected && c.fd == fd) return failure(Reason::device_io);
  }
  return r;
}
// The matrix follows a run that goes a sector at a time: no room is ever reserved, so every
// output is handed over a sector at a time, and the source comes a sector a read, so that it
// takes several reads. The runs with room reserved are weighed against these elsewhere.
long by_sectors(int fd, void* bytes, unsigned long count) {
  return platform::real_calls().read_file(fd, bytes, std::min(count, 512ul));
}
int no_room(int, long long, long long) {
  return failure(Reason::not_supported);
}
// Off for the runs with room reserved, which may also model a disk by changing entries of the
// table the fake forwards to.
bool sector_at_a_time = true;
void (*disk_model)(platform::Calls& forward) = nullptr;

struct RunResult {
  int status = -1;
  bool fired = false;
  std::string out;
  std::vector<RecordedCall> calls;
  std::optional<std::string> files[2];  // by Output
  int set_modes = 0;
  std::vector<std::size_t> handings_told;  // as HandingNotes tells them
};

// One whole run in a fresh directory holding SHOP.clw, with `plan` in force.
RunResult run_once(const std::string& source, const FaultPlan& plan, bool fail_fil_writes = false,
                   int fil_fd = -1) {
  TempDir dir;
  dir.write("SHOP.clw", source);
  char previous[PATH_MAX];
  EXPECT_NE(getcwd(previous, sizeof previous), nullptr);
  EXPECT_EQ(chdir(dir.path().c_str()), 0);

  RunResult r;
  {
    FakePlatform fake;
    active_fake = &fake;
    out.clear();
    failing_fd_after_fault = fail_fil_writes ? fil_fd : -1;
    fake.forward.write_file = capture;
    fake.forward.close_file = close_after_fault;
    if (sector_at_a_time) {
      fake.forward.read_file = by_sectors;
      fake.forward.reserve_space = no_room;
    }
    if (disk_model != nullptr) disk_model(fake.forward);
    fake.forward.is_terminal = no_terminal;
    fake.forward.open_controlling_terminal = no_controlling_terminal;
    fake.plan(plan);
    handings_told = &r.handings_told;
    opens_told = 0;

    reset_run_state();
    char program[] = "reframe";
    char base[] = "shop";
    char* argv[] = {program, base, nullptr};
    r.status = run_to_the_end(start_and_note_handings, 2, argv);
    r.fired = fake.fired();
    r.out = out;
    r.calls = fake.recorded();
    r.set_modes = static_cast<int>(fake.count(CallKind::set_modes));
    active_fake = nullptr;
    handings_told = nullptr;
    failing_fd_after_fault = -1;
  }
  // A run that leaves a channel open would spill into the next one.
  EXPECT_FALSE(any_channel_open());
  reset_channels();
  r.files[0] = dir.read(file_name(Output::fil));
  r.files[1] = dir.read(file_name(Output::bat));
  EXPECT_EQ(chdir(previous), 0);
  return r;
}

// ---- The file-channel calls of a run, and what stands where each of them is made.

enum class Channel { clw, fil, bat, none };

struct FileCall {
  std::size_t index = 0;  // in the recorded calls
  CallKind kind = CallKind::open_file;
  Channel channel = Channel::none;
  int nth_of_kind = 0;  // the plan's count for it: 1 for the first call of its kind
  unsigned long count = 0;
  std::size_t handings = 0;          // handings complete when the call is made
  std::size_t accepted_before[2]{};  // bytes of each output the platform took before it
};

Channel channel_of_path(std::string_view path) {
  std::string_view base = path.substr(path.find_last_of('/') + 1);
  if (base == "SHOP.clw") return Channel::clw;
  if (base == "SHOP.fil") return Channel::fil;
  if (base == "update_.bat") return Channel::bat;
  return Channel::none;
}

// The calls made about a file channel's handle.
constexpr CallKind channel_calls[] = {
    CallKind::open_file,  CallKind::file_identity, CallKind::lock_file, CallKind::read_file,
    CallKind::write_file, CallKind::truncate_file, CallKind::close_file};

bool counted(CallKind k) {
  return std::find(std::begin(channel_calls), std::end(channel_calls), k) !=
         std::end(channel_calls);
}

int output_index(Channel c) {
  return c == Channel::fil ? 0 : 1;
}

// Every file-channel call of the reference run, with how far the run had got when it was made:
// the handings its onlooker had told of by then, and the bytes of each output the platform took.
std::vector<FileCall> file_calls(const RunResult& ref) {
  std::vector<FileCall> calls;
  int fds[3] = {-1, -1, -1};
  std::map<CallKind, int> of_kind;
  std::size_t accepted[2] = {0, 0};
  for (std::size_t i = 0; i < ref.calls.size(); ++i) {
    const RecordedCall& c = ref.calls[i];
    ++of_kind[c.kind];
    if (!counted(c.kind)) continue;
    Channel channel = Channel::none;
    if (c.kind == CallKind::open_file) {
      channel = channel_of_path(c.path);
      if (channel != Channel::none) fds[static_cast<int>(channel)] = c.fd;
    } else {
      for (int ch = 0; ch < 3; ++ch) {
        if (fds[ch] == c.fd && c.fd >= 0) channel = static_cast<Channel>(ch);
      }
    }
    if (channel == Channel::none) continue;

    FileCall f;
    f.index = i;
    f.kind = c.kind;
    f.channel = channel;
    f.nth_of_kind = of_kind[c.kind];
    f.count = c.count;
    f.accepted_before[0] = accepted[0];
    f.accepted_before[1] = accepted[1];
    f.handings = static_cast<std::size_t>(
        std::count_if(ref.handings_told.begin(), ref.handings_told.end(),
                      [&](std::size_t calls_before) { return calls_before <= i; }));
    if (c.kind == CallKind::write_file && c.result > 0) {
      accepted[output_index(channel)] += static_cast<std::size_t>(c.result);
    }
    calls.push_back(f);
  }
  return calls;
}

// ---- The ways each call can fail, and the error each maps to.

struct Failure {
  const char* name;
  Reason error;             // the reason handed back
  bool short_write;         // the write takes part of the bytes instead
  bool then_close = false;  // the close of that handle is refused as well
};
constexpr unsigned long short_count = 100;

const Failure refused{"refused", Reason::other, false};
const Failure short_write{"short write", Reason::device_io, true};
const Failure io_error{"device I/O", Reason::device_io, false};
const Failure no_space{"no space", Reason::disk_full, false};
// The channel goes with the failure, and a report of its own: the close that meets the handle
// later adds none.
const Failure no_space_then_close{"no space, then the close refused", Reason::disk_full, false,
                                  true};
const Failure access_denied{"access denied", Reason::access_denied, false};
const Failure lock_conflict{"lock conflict", Reason::sharing_violation, false};

struct Expectation {
  Failure failure;
  int raised;
};

// A refusal with no reason of its own is "File not found" for the source and "Too many files"
// for an output; on a transfer or a close it is "Path/File access error". No space, when a write
// or a close meets it, is the full disk it is; when a creation meets it, the directory is full.
std::vector<Expectation> failures_of(CallKind kind, Channel channel) {
  switch (kind) {
    case CallKind::open_file:
      if (channel == Channel::clw) {
        return {{refused, err::file_not_found},
                {io_error, err::device_io_error},
                {access_denied, err::path_file_access_error},
                {lock_conflict, err::permission_denied}};
      }
      return {{refused, err::too_many_files},
              {io_error, err::device_io_error},
              {no_space, err::too_many_files},
              {access_denied, err::path_file_access_error},
              {lock_conflict, err::permission_denied}};
    case CallKind::file_identity:
      return {{refused, channel == Channel::clw ? err::file_not_found : err::too_many_files},
              {io_error, err::device_io_error}};
    case CallKind::lock_file:
      // not_supported is a file system without locks: see below.
      return {{lock_conflict, err::permission_denied}, {io_error, err::device_io_error}};
    case CallKind::read_file:
      return {{refused, err::path_file_access_error},
              {io_error, err::device_io_error},
              {access_denied, err::path_file_access_error},
              {lock_conflict, err::permission_denied}};
    case CallKind::write_file:
      return {{refused, err::path_file_access_error}, {short_write, err::disk_full},
              {io_error, err::device_io_error},       {no_space, err::disk_full},
              {no_space_then_close, err::disk_full},  {access_denied, err::path_file_access_error},
              {lock_conflict, err::permission_denied}};
    case CallKind::truncate_file:
      return {{refused, err::path_file_access_error},
              {io_error, err::device_io_error},
              {access_denied, err::path_file_access_error},
              {lock_conflict, err::permission_denied}};
    case CallKind::close_file:
      return {{refused, err::path_file_access_error},
              {io_error, err::device_io_error},
              {no_space, err::disk_full}};
    default:
      return {};
  }
}

const char* kind_name(CallKind k) {
  switch (k) {
    case CallKind::open_file:
      return "open";
    case CallKind::file_identity:
      return "identity";
    case CallKind::lock_file:
      return "lock";
    case CallKind::read_file:
      return "read";
    case CallKind::write_file:
      return "write";
    case CallKind::truncate_file:
      return "cut";
    case CallKind::close_file:
      return "close";
    default:
      return "other";
  }
}
const char* channel_name(Channel c) {
  return c == Channel::clw ? "SHOP.clw" : c == Channel::fil ? "SHOP.fil" : "update_.bat";
}

std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

std::string report_of(int error) {
  return "\r\n" + std::string(message_text(error)) + " in module REFRAME  at address ";
}

// ---- The reference run and the matrix.

class FaultMatrix : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model = new Model(model_of(fixture()));
    reference = new RunResult(run_once(model->source, FaultPlan{}));
    calls = new std::vector<FileCall>(file_calls(*reference));
  }
  static void TearDownTestSuite() {
    delete calls;
    delete reference;
    delete model;
  }
  static Model* model;
  static RunResult* reference;
  static std::vector<FileCall>* calls;
};
Model* FaultMatrix::model = nullptr;
RunResult* FaultMatrix::reference = nullptr;
std::vector<FileCall>* FaultMatrix::calls = nullptr;

// The run without a fault: its outputs are every handing, and the fixture makes the calls the
// matrix is meant to reach (several reads, flushes of SHOP.fil while the source is still read).
TEST_F(FaultMatrix, ReferenceRunHandsEverythingAndReachesEveryKindOfCall) {
  EXPECT_EQ(reference->status, 0);
  EXPECT_EQ(reference->files[0], handed(*model, Output::fil, model->handings.size()));
  EXPECT_EQ(reference->files[1], handed(*model, Output::bat, model->handings.size()));
  // The onlooker told of every handing of the model, in the order of the calls.
  EXPECT_EQ(reference->handings_told.size(), model->handings.size());
  EXPECT_TRUE(std::is_sorted(reference->handings_told.begin(), reference->handings_told.end()));

  int reads = 0;
  int early_writes = 0;
  for (const FileCall& c : *calls) {
    if (c.kind == CallKind::read_file && c.channel == Channel::clw) ++reads;
    if (c.kind == CallKind::write_file && c.handings < model->handings.size()) ++early_writes;
  }
  EXPECT_GE(reads, 3);
  EXPECT_GE(early_writes, 2);
  for (CallKind k : channel_calls) {
    EXPECT_TRUE(std::any_of(calls->begin(), calls->end(), [&](const FileCall& c) {
      return c.kind == k;
    })) << kind_name(k);
  }
}

TEST_F(FaultMatrix, EveryFileCallFailingInEveryWayItCan) {
  ASSERT_EQ(reference->status, 0);
  for (const FileCall& call : *calls) {
    for (const Expectation& e : failures_of(call.kind, call.channel)) {
      SCOPED_TRACE(std::string("call ") + std::to_string(call.index) + ": " + kind_name(call.kind) +
                   " of " + channel_name(call.channel) + ", " + e.failure.name);
      FaultPlan plan;
      plan.kinds = {call.kind};
      plan.nth = call.nth_of_kind;
      plan.error = e.failure.error;
      plan.short_write = e.failure.short_write;
      plan.short_count = short_count;
      close_fails_after_fault = e.failure.then_close;
      RunResult r = run_once(model->source, plan);
      close_fails_after_fault = false;

      ASSERT_TRUE(r.fired);
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(count_of(r.out, " in module REFRAME "), 1u) << r.out;
      EXPECT_NE(r.out.find(report_of(e.raised)), std::string::npos) << r.out;
      EXPECT_EQ(r.set_modes, 0);  // both handles redirected: the terminal is never touched

      for (Output o : outputs) {
        int i = o == Output::fil ? 0 : 1;
        SCOPED_TRACE(file_name(o));
        Channel channel = o == Output::fil ? Channel::fil : Channel::bat;
        bool opened = std::any_of(calls->begin(), calls->end(), [&](const FileCall& c) {
          return c.kind == CallKind::open_file && c.channel == channel && c.index < call.index;
        });
        if (!opened) {
          EXPECT_EQ(r.files[i], std::nullopt);
          continue;
        }
        const std::string all = *reference->files[i];
        if (call.channel == channel && call.kind != CallKind::close_file) {
          std::size_t taken = call.accepted_before[i];
          if (call.kind == CallKind::write_file && e.failure.short_write) {
            taken += std::min(short_count, call.count - 1);
          }
          EXPECT_EQ(r.files[i], all.substr(0, taken));
        } else {
          EXPECT_EQ(r.files[i], handed(*model, o, call.handings));
        }
      }
    }
  }
}

// Counting on past the last call, the run reaches no fault and ends normally.
TEST_F(FaultMatrix, PastTheLastCallNoFault) {
  for (CallKind k : channel_calls) {
    SCOPED_TRACE(kind_name(k));
    int made = 0;
    for (const RecordedCall& c : reference->calls)
      made += c.kind == k ? 1 : 0;
    FaultPlan plan;
    plan.kinds = {k};
    plan.nth = made + 1;
    RunResult r = run_once(model->source, plan);
    EXPECT_FALSE(r.fired);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.files[0], reference->files[0]);
    EXPECT_EQ(r.files[1], reference->files[1]);
  }
}

// On a file system without advisory locks every lock is refused; the run goes on without them.
TEST_F(FaultMatrix, FileSystemWithoutLocksIsUsedWithoutThem) {
  {
    FaultPlan plan;
    plan.kinds = {CallKind::lock_file};
    plan.nth = 1;
    plan.and_after = true;
    plan.error = Reason::not_supported;
    RunResult r = run_once(model->source, plan);
    EXPECT_TRUE(r.fired);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.files[0], reference->files[0]);
    EXPECT_EQ(r.files[1], reference->files[1]);
  }
}

// A read fails while SHOP.fil still holds bytes in its buffer; the shutdown then cannot write
// them either. Two reports, in that order; update_.bat still gets all that was handed to it.
TEST_F(FaultMatrix, FailureInTheShutdownAfterAnError) {
  const FileCall* last_read = nullptr;
  for (const FileCall& c : *calls) {
    if (c.kind == CallKind::read_file && c.handings < model->handings.size()) last_read = &c;
  }
  ASSERT_NE(last_read, nullptr);
  std::string fil_handed = handed(*model, Output::fil, last_read->handings);
  ASSERT_GT(fil_handed.size(), last_read->accepted_before[0]);  // bytes wait in the buffer
  int fil_fd = -1;
  for (const RecordedCall& c : reference->calls) {
    if (c.kind == CallKind::open_file && channel_of_path(c.path) == Channel::fil) fil_fd = c.fd;
  }

  FaultPlan plan;
  plan.kinds = {CallKind::read_file};
  plan.nth = last_read->nth_of_kind;
  plan.error = Reason::device_io;
  RunResult r = run_once(model->source, plan, true, fil_fd);

  EXPECT_EQ(r.status, 255);
  std::size_t first = r.out.find(report_of(err::device_io_error));
  std::size_t second = r.out.find(report_of(err::disk_full));
  ASSERT_NE(first, std::string::npos) << r.out;
  ASSERT_NE(second, std::string::npos) << r.out;
  EXPECT_LT(first, second);
  EXPECT_EQ(count_of(r.out, " in module REFRAME "), 2u);
  EXPECT_EQ(r.files[0], reference->files[0]->substr(0, last_read->accepted_before[0]));
  EXPECT_EQ(r.files[1], handed(*model, Output::bat, last_read->handings));
}

// ---- Room reserved ahead, weighed against a sector at a time.

// The fixture's two files again and again, so that both outputs pass several large blocks and
// SHOP.fil more than one reserved step.
std::vector<Row> long_fixture(int times) {
  std::vector<Row> rows = fixture();
  auto head_of = [&](const std::string& label) {
    return std::find_if(rows.begin(), rows.end(),
                        [&](const Row& r) { return r.source.starts_with(label + " "); });
  };
  std::vector<Row> files(head_of("Customer"), head_of("Archive"));
  std::vector<Row> all(rows.begin(), head_of("Customer"));
  for (int i = 0; i < times; ++i)
    all.insert(all.end(), files.begin(), files.end());
  all.insert(all.end(), head_of("Archive"), rows.end());
  return all;
}

// Where a stopped run stands, as a user sees it.
void expect_same_run(const RunResult& a, const RunResult& b) {
  EXPECT_EQ(a.status, b.status);
  EXPECT_TRUE(a.out == b.out) << a.out.size() << " and " << b.out.size() << " bytes of output";
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(file_name(outputs[i]));
    ASSERT_EQ(a.files[i].has_value(), b.files[i].has_value());
    if (!a.files[i]) continue;
    EXPECT_EQ(a.files[i]->size(), b.files[i]->size());
    EXPECT_TRUE(a.files[i] == b.files[i]);
  }
}

class RoomReserved : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    model = new Model(model_of(long_fixture(1200)));
    sector_at_a_time = true;
    sectors = new RunResult(run_once(model->source, FaultPlan{}));
    sector_at_a_time = false;
    reserved = new RunResult(run_once(model->source, FaultPlan{}));
  }
  static void TearDownTestSuite() {
    sector_at_a_time = true;
    delete reserved;
    delete sectors;
    delete model;
  }
  void SetUp() override { sector_at_a_time = false; }
  void TearDown() override {
    sector_at_a_time = true;
    disk_model = nullptr;
  }
  static std::size_t made(CallKind kind) {
    return static_cast<std::size_t>(
        std::count_if(reserved->calls.begin(), reserved->calls.end(),
                      [&](const RecordedCall& c) { return c.kind == kind; }));
  }
  static Model* model;
  static RunResult* sectors;   // the run a sector at a time
  static RunResult* reserved;  // the run with room reserved, no fault
};
Model* RoomReserved::model = nullptr;
RunResult* RoomReserved::sectors = nullptr;
RunResult* RoomReserved::reserved = nullptr;

TEST_F(RoomReserved, RunWritesLargeBlocksAndComesOutTheSame) {
  EXPECT_EQ(sectors->status, 0);
  EXPECT_TRUE(sectors->files[1] == handed(*model, Output::bat, model->handings.size()));
  ASSERT_GT(sectors->files[0]->size(), 1u << 20);
  ASSERT_GT(sectors->files[1]->size(), 1u << 18);
  expect_same_run(*reserved, *sectors);
  std::size_t large = 0;
  for (const RecordedCall& c : reserved->calls)
    large +=
        c.kind == CallKind::write_file && c.count >= files_detail::first_large_block && c.fd != 1;
  EXPECT_GE(large, 20u);
  EXPECT_GE(made(CallKind::reserve_space), 3u);
  EXPECT_EQ(made(CallKind::trim_space), 2u);
}

// A reservation refused, the free room not to be had or too small, or the limit not known, at
// each point where the run asks: the run is the same as a sector at a time throughout.
TEST_F(RoomReserved, EachRefusalAtEachPoint) {
  for (CallKind kind : {CallKind::reserve_space, CallKind::free_space, CallKind::file_size_limit}) {
    std::size_t n = made(kind);
    ASSERT_GE(n, 3u);
    for (int nth = 1; nth <= static_cast<int>(n); ++nth) {
      for (bool and_after : {false, true}) {
        SCOPED_TRACE(std::to_string(static_cast<int>(kind)) + " call " + std::to_string(nth) +
                     (and_after ? " and after" : ""));
        RunResult r = run_once(
            model->source,
            {.kinds = {kind}, .nth = nth, .and_after = and_after, .error = Reason::disk_full});
        EXPECT_TRUE(r.fired);
        expect_same_run(r, *sectors);
      }
    }
  }
}

// A large block cut short or refused for want of room, though room was reserved for it: the
// bytes go into the room reserved, and the run goes on a sector at a time, the same in the end.
TEST_F(RoomReserved, LargeBlockCutShortOrRefused) {
  int nth = 0;
  int tried = 0;
  for (const RecordedCall& c : reserved->calls) {
    if (c.kind != CallKind::write_file) continue;
    ++nth;
    if (c.count < files_detail::first_large_block || c.fd == 1) continue;
    for (bool cut_short : {true, false}) {
      if (!cut_short && nth % 4 != 0) continue;
      SCOPED_TRACE("write " + std::to_string(nth) + (cut_short ? " cut short" : " refused"));
      RunResult r = run_once(model->source, {.kinds = {CallKind::write_file},
                                             .nth = nth,
                                             .error = Reason::disk_full,
                                             .short_write = cut_short,
                                             .short_count = 30'000});
      EXPECT_TRUE(r.fired);
      expect_same_run(r, *sectors);
      ++tried;
    }
  }
  EXPECT_GE(tried, 20);
}

// A disk that takes this many bytes of SHOP.fil, and no room reserved past them; or a limit
// of this many bytes on every file.
long long room = 0;
bool is_fil(int fd) {
  char link[PATH_MAX];
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(proc.c_str(), link, sizeof link - 1);
  return n > 0 && std::string_view(link, static_cast<std::size_t>(n)).ends_with("/SHOP.fil");
}
long write_to_disk(int fd, const void* bytes, unsigned long count, bool limited) {
  if (fd == 1 || (!limited && !is_fil(fd))) return capture(fd, bytes, count);
  long long at = lseek(fd, 0, SEEK_CUR);
  if (at >= room) return failure(Reason::disk_full);
  auto n = static_cast<unsigned long>(std::min<long long>(count, room - at));
  return platform::real_calls().write_file(fd, bytes, n);
}
void full_disk(platform::Calls& forward) {
  forward.write_file = [](int fd, const void* bytes, unsigned long count) {
    return write_to_disk(fd, bytes, count, false);
  };
  forward.reserve_space = [](int fd, long long offset, long long length) {
    if (is_fil(fd) && offset + length > room) return failure(Reason::disk_full);
    return platform::real_calls().reserve_space(fd, offset, length);
  };
}
void size_limit(platform::Calls& forward) {
  forward.write_file = [](int fd, const void* bytes, unsigned long count) {
    return write_to_disk(fd, bytes, count, true);
  };
  forward.file_size_limit = [](unsigned long long* bytes) {
    *bytes = static_cast<unsigned long long>(room);
    return 0;
  };
}

// The disk is full, or the limit met, inside a reserved step, at its edges and inside a block:
// the run stops at the same line, with the same echo, report and address, and the same bytes in
// both files, as a sector at a time.
TEST_F(RoomReserved, FullDiskAndLimitMetWhereASectorAtATimeMeetsThem) {
  for (auto model_of_disk : {full_disk, size_limit}) {
    const auto whole = static_cast<long long>(sectors->files[0]->size());
    for (long long at : {100'000LL, 262'144LL, (1LL << 20) - 100, 1LL << 20,
                         (1LL << 20) + 65'536 + 37, whole - 700}) {
      SCOPED_TRACE((model_of_disk == full_disk ? "full at " : "limit at ") + std::to_string(at));
      room = at;
      disk_model = model_of_disk;
      sector_at_a_time = true;
      RunResult by_sectors = run_once(model->source, FaultPlan{});
      sector_at_a_time = false;
      RunResult r = run_once(model->source, FaultPlan{});
      EXPECT_EQ(by_sectors.status, 255);
      EXPECT_NE(by_sectors.out.find(report_of(err::disk_full)), std::string::npos);
      expect_same_run(r, by_sectors);
    }
  }
}

}  // namespace
}  // namespace reframe
