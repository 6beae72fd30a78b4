#include "errors/raise.h"

#include <gtest/gtest.h>

#include <optional>
#include <source_location>
#include <string>
#include <utility>

namespace reframe {
namespace {

TEST(Catalogue, EveryEntry) {
  // The numbers are written out rather than taken from err::, so a constant changed by mistake
  // fails here: the catalogue is built from those constants and would follow the change unnoticed.
  const std::pair<int, const char*> ordinary[] = {
      {5, "Illegal function call"},   {7, "Out of memory"},           {14, "Out of string space"},
      {24, "Device timeout"},         {25, "Device fault"},           {27, "Out of paper"},
      {53, "File not found"},         {57, "Device I/O error"},       {61, "Disk full"},
      {62, "Input past end of file"}, {64, "Bad file name"},          {67, "Too many files"},
      {68, "Device unavailable"},     {70, "Permission denied"},      {71, "Disk not ready"},
      {72, "Disk-media error"},       {75, "Path/File access error"}, {76, "Path not found"},
  };
  for (auto [number, text] : ordinary) {
    EXPECT_EQ(message_text(ErrorClass::ordinary, number), text) << number;
    // The overload without a class must look among the ordinary errors alone.
    EXPECT_EQ(message_text(number), text) << number;
  }
  EXPECT_EQ(message_text(ErrorClass::fragment, fragment::redo_from_start), "Redo from start");
  EXPECT_EQ(message_text(ErrorClass::fragment, fragment::hit_any_key),
            "Hit any key to return to system");
  // The blanks around the fragments are part of their texts, and the comparison is exact.
  EXPECT_EQ(message_text(ErrorClass::fragment, fragment::in), " in ");
  EXPECT_EQ(message_text(ErrorClass::fragment, fragment::module), "module ");
  EXPECT_EQ(message_text(ErrorClass::fragment, fragment::at_address), " at address ");
  EXPECT_EQ(message_text(ErrorClass::fragment, fragment::break_text), "*Break*");
  EXPECT_EQ(message_text(ErrorClass::startup, startup::initialization),
            "Error during run-time initialization");
  EXPECT_EQ(message_text(ErrorClass::startup, startup::memory_arena), "DOS memory-arena error");
  EXPECT_EQ(message_text(ErrorClass::startup, startup::far_heap), "Far heap corrupt");
}

// Fragment 7 is one past the last fragment, yet 7 is an ordinary error; ordinary 1 is missing, yet
// both other classes have a 1. A lookup by number alone would therefore find a text for either.
TEST(Catalogue, NoEntryIsUnprintable) {
  // Numbers of one class are not found in another.
  const std::pair<ErrorClass, int> missing[] = {
      {ErrorClass::ordinary, 0},   {ErrorClass::ordinary, 1},  {ErrorClass::ordinary, 6},
      {ErrorClass::ordinary, 255}, {ErrorClass::ordinary, -1}, {ErrorClass::fragment, 7},
      {ErrorClass::fragment, 0},   {ErrorClass::startup, 7},   {ErrorClass::startup, 0},
  };
  for (auto [cls, number] : missing) {
    EXPECT_EQ(message_text(cls, number), "Unprintable error") << number;
  }
}

// The default argument is evaluated where site() is called, so each call yields its caller's line
// and column, not those of this function.
CallSite site(const std::source_location& where = std::source_location::current()) {
  return call_site_of(where);
}

bool same(CallSite a, CallSite b) {
  return a.segment == b.segment && a.offset == b.offset;
}

TEST(CallSites, FixedForEachSiteDistinctBetweenSites) {
  CallSite first{};
  for (int i = 0; i < 3; ++i) {
    // One place in the source, passed three times, must give the same site on each pass.
    CallSite here = site();
    if (i == 0) first = here;
    EXPECT_TRUE(same(here, first));
  }
  CallSite next_line = site();
  // Two calls on one line share the line bits and differ only in the column bits.
  CallSite a = site(), b = site();
  EXPECT_FALSE(same(first, next_line));
  EXPECT_FALSE(same(a, b));
  EXPECT_FALSE(same(next_line, a));
  // One file, one segment.
  EXPECT_EQ(a.segment, first.segment);

  // The line stands in the offset above the column's five bits.
  const auto [pinned, line] = std::pair(site(), __LINE__);
  // This holds while the line number fits in 11 bits, that is up to 2047; beyond that the 16-bit
  // offset drops the upper bits.
  EXPECT_EQ(pinned.offset >> 5, line);
  // Sites 8, 16 and 24 columns apart, on two lines in a row, are eight places.
  const CallSite above[] = {site(), site(), site(), site()};
  // The columns must match those of the line above. Only the column's value modulo 32 is kept, so
  // steps of 8 give four distinct values, and a fifth call, 32 columns on, would repeat the first.
  const CallSite below[] = {site(), site(), site(), site()};
  auto at = [&](int i) { return i < 4 ? above[i] : below[i - 4]; };
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < i; ++j)
      EXPECT_FALSE(same(at(i), at(j))) << i << " and " << j;
  }
}

// A service that fails deep inside another one.
void inner_service(const std::source_location& where = std::source_location::current()) {
  // Called from outer_service, this finds the depth already at 1 and leaves the recorded place
  // alone; called directly, it records its own.
  ServiceCall call(where);
  raise_error(err::disk_full);
}

void outer_service(const std::source_location& where = std::source_location::current()) {
  ServiceCall call(where);
  inner_service();
}

void quiet_service(const std::source_location& where = std::source_location::current()) {
  ServiceCall call(where);
}

// A leaf that fails, and a service that calls it.
void failing_leaf(const std::source_location& where = std::source_location::current()) {
  ServiceCall::enter_leaf(where);
  raise_error(err::illegal_function_call);
}

void service_over_a_leaf(const std::source_location& where = std::source_location::current()) {
  ServiceCall call(where);
  failing_leaf();
}

// The error raised, or nothing.
std::optional<PendingError> raised(void (*op)(const std::source_location&),
                                   const std::source_location& where) {
  // An operation that returns without raising yields nullopt, which the callers' ASSERT_TRUE turns
  // into a failure. The pending error is returned as a copy, so a later raise does not change it.
  try {
    op(where);
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.kind, EndKind::error);
    return pending_error();
  }
  return std::nullopt;
}

TEST(CallSites, TheOutermostServiceCallNamesThePlace) {
  reset_run_state();
  auto here = std::source_location::current();
  // A call through a function pointer has no default arguments, so the location is passed
  // explicitly and is known to the test.
  auto error = raised(outer_service, here);
  ASSERT_TRUE(error);
  EXPECT_TRUE(same(error->site, call_site_of(here)));
  EXPECT_EQ(error->number, err::disk_full);
  EXPECT_EQ(error->cls, ErrorClass::ordinary);

  // The unwinding left no service open: a later call is outermost again.
  quiet_service();
  auto there = std::source_location::current();
  error = raised(inner_service, there);
  ASSERT_TRUE(error);
  EXPECT_TRUE(same(error->site, call_site_of(there)));
  EXPECT_FALSE(same(error->site, call_site_of(here)));

  // A leaf names its own place when it is called outermost, and its caller's otherwise.
  auto leaf = std::source_location::current();
  error = raised(failing_leaf, leaf);
  ASSERT_TRUE(error);
  EXPECT_TRUE(same(error->site, call_site_of(leaf)));
  auto over = std::source_location::current();
  // The ServiceCall has raised the depth to 1, so enter_leaf keeps the caller's place.
  error = raised(service_over_a_leaf, over);
  ASSERT_TRUE(error);
  EXPECT_TRUE(same(error->site, call_site_of(over)));
  reset_run_state();
}

TEST(RaisedEnds, StatusAndPendingError) {
  reset_run_state();
  EXPECT_FALSE(pending_error().set);
  try {
    // Raised before mark_running, so the error is recorded but the status is left at 0.
    raise_error(startup::initialization, ErrorClass::startup);
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.kind, EndKind::error);
  }
  EXPECT_TRUE(pending_error().set);
  EXPECT_EQ(pending_error().cls, ErrorClass::startup);
  EXPECT_EQ(exit_status(), 0) << "before the run, a failure ends with status 0";

  mark_running();
  try {
    raise_break();
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.kind, EndKind::brk);
  }
  EXPECT_TRUE(pending_error().is_break);
  EXPECT_EQ(exit_status(), 0) << "a break keeps status 0";

  try {
    // The whole record is replaced, which also clears the break flag set just before; as the run
    // is now marked running, the status becomes 255.
    raise_error(err::file_not_found);
  } catch (const ProgramEnd&) {
  }
  EXPECT_FALSE(pending_error().is_break);
  EXPECT_EQ(pending_error().number, err::file_not_found);
  EXPECT_EQ(exit_status(), 255);

  try {
    raise_signal_end(15);
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.kind, EndKind::signal);
    EXPECT_EQ(end.signal_number, 15);
  }
  try {
    raise_normal_end();
  } catch (const ProgramEnd& end) {
    EXPECT_EQ(end.kind, EndKind::normal);
  }

  // The record, the running flag and the status of 255 are all still set here, so each check below
  // sees a real change.
  reset_run_state();
  EXPECT_FALSE(pending_error().set);
  EXPECT_FALSE(running());
  EXPECT_EQ(exit_status(), 0);
}

}  // namespace
}  // namespace reframe
