// The reframe benchmark: converts generated sources with the release binary and weighs it against
// what copying the same bytes costs and against an awk script of the same conversion; counts its
// instructions; times --check against the run itself; runs it in a tmux pane against cat of the
// same text; and shows where a full disk or a file-size limit stops it. It prints figures with
// their targets; it is a program, never a test.
//
// Usage: reframe_bench [--binary PATH] [--scratch DIR] [--repetitions N] [--lines N,N,...]
//                      [--terminal-lines N] [--skip SECTION,...] [--keep]
// Sections: start-up, redirected, instructions, check, terminal, disk.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk.h"
#include "figures.h"
#include "source.h"
#include "spawn.h"
#include "terminal.h"

namespace reframe::bench {
namespace {

// Filled in three layers: the build's macros and the literals here, then the environment and the
// arguments in parse(), then run(), which turns the paths into absolute ones. The measuring
// functions take it by const reference, and lambdas such as the awk contender's keep that
// reference, so the object has to outlive them.
struct Options {
  std::string binary = REFRAME_BINARY;
  std::string scratch = REFRAME_BENCH_SCRATCH;
  std::string awk_script = REFRAME_BENCH_AWK;
  // This program's own path, set in run() and handed to run_in_pane; main passes a start with
  // --in-pane on to pane_child.
  std::string self;
  // Used as given for the redirected and --check sections; measure_pane caps it at 3, and start-up
  // uses startup_runs instead.
  int repetitions = 5;
  // Order matters: run() compares the peak memory of the first and the last size, and
  // measure_instructions takes the first as its line count when perf works.
  std::vector<long long> sizes{1'000'000, 5'000'000};
  long long terminal_lines = 200'000;  // source lines converted in the tmux pane
  long long pty_echo_lines = 20'000;   // echoed lines on the bare pseudo-terminal
  long long startup_runs = 301;
  long long instruction_lines = 100'000;
  long long check_structures = 100'000;
  // Names are compared exactly with those in run(), so a misspelt section is accepted and skips
  // nothing.
  std::set<std::string> skip;
  bool keep = false;
};

// The targets.
constexpr double max_startup_ratio = 1.0;
// The figure() calls spell their targets out as text, such as "<= 3" for this one, so a change
// here needs the same change there.
constexpr double max_floor_ratio = 3.0;
constexpr double max_awk_ratio = 0.15;
constexpr double max_instructions_per_line = 450;
// Compared with a strict <, unlike the ratio limits: a peak of exactly 4,096 KiB misses the
// target.
constexpr long max_rss_kib = 4 * 1024;
// Applied to the absolute difference, so memory that shrinks by more than this misses the target
// too.
constexpr long max_rss_growth_kib = 512;
constexpr double max_terminal_time_ratio = 1.5;
constexpr double max_terminal_bytes_per_byte = 1.1;
constexpr double max_writes_per_line = 1.0;
constexpr double max_check_ratio = 3.0;
// A first --check slower than this many runs is not repeated: one is figure enough.
constexpr double check_ratio_not_repeated = 20.0;

// Absolute paths from find_program, an empty string standing for a program that is not installed.
// run() insists on cat, dd and shell; the measuring functions test mawk, strace, tmux, valgrind
// and perf for themselves.
struct Tools {
  std::string cat, dd, mawk, strace, tmux, valgrind, perf, unshare, shell;
};

// Looks in fixed folders and not in PATH, so the caller's environment cannot change which tool is
// weighed. The first executable hit wins, and an empty result means missing.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/", "/usr/sbin/", "/sbin/"}) {
    std::string path = dir + name;
    if (executable(path)) return path;
  }
  return {};
}

// Creates each leading folder in turn: "/a/b" makes "/a/" and then "/a/b/". A name that already
// exists is accepted, so a second run can use the same scratch folder.
void make_dirs(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  // Splitting at '/' gives an empty first part for an absolute path, which the loop skips. Without
  // this start "/tmp/x" would be made as "tmp/x" under the current folder.
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot make " + partial + ": " + std::strerror(errno));
  }
}

// realpath fails on a path that does not exist, so a folder has to be made before it is resolved.
// With a null second argument it allocates the result, which is freed once copied.
std::string absolute(const std::string& path) {
  char* full = ::realpath(path.c_str(), nullptr);
  if (full == nullptr)
    throw std::runtime_error("cannot resolve " + path + ": " + std::strerror(errno));
  std::string result = full;
  std::free(full);
  return result;
}

// A file that is already missing counts as success, because callers clear outputs before the first
// run has made them.
void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("cannot remove " + path + ": " + std::strerror(errno));
}

// Cleaning up is best effort: neither the output of rm nor a result of the call is looked at here.
void remove_tree(const std::string& path) {
  std::string ignored;
  run_captured({"/bin/rm", "-rf", path}, ignored);
}

// link() refuses an existing target, hence the removal first. A hard link gives both contenders
// the same file data without a copy, but needs both paths on one file system.
void link_file(const std::string& from, const std::string& to) {
  remove_file(to);
  if (::link(from.c_str(), to.c_str()) != 0)
    throw std::runtime_error("cannot link " + to + ": " + std::strerror(errno));
}

// A file that cannot be opened reads as an empty string. The parsers of reports rely on that:
// perf_count and callgrind_count then give -1, and write_calls gives 0.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Control bytes other than the newline become dots, so that quoted output cannot move the cursor
// or change colours on the reader's terminal.
std::string printable(std::string text) {
  for (char& c : text) {
    // Without the cast, bytes from 128 up would be negative where char is signed and would be
    // replaced as well.
    if (static_cast<unsigned char>(c) < 32 && c != '\n') c = '.';
  }
  return text;
}

// True when the file holds exactly the expected bytes; `size` is -1 when it is missing.
bool holds(const std::string& path, long long bytes, std::uint64_t hash, long long& size) {
  struct stat st {};
  size = -1;
  if (::stat(path.c_str(), &st) != 0) return false;
  // && evaluates the hash first, so the comparison with `bytes` sees the size that this call put
  // into `size`. The caller can print that size even when the hash differs.
  return hash_file(path, size) == hash && size == bytes;
}

// True when both files exist and hold the same bytes.
bool same_bytes(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  long long na = 0, nb = 0;
  // Sizes are compared first, so files of different length are never hashed. Equality beyond that
  // rests on the hashes; `na` and `nb` only satisfy hash_file's signature.
  return sa.st_size == sb.st_size && hash_file(a, na) == hash_file(b, nb);
}

// The spread is the range over the median: 0.9 to 1.1 s around 1.0 s prints as 20 %. The rate
// divides by the source's bytes in every row, also for the dd rows that read BENCH.fil, so the
// rows compare directly.
void print_series(const char* name, const std::vector<double>& seconds, long long source_bytes) {
  Spread s = spread_of(seconds);
  std::printf("  %-36s %7.3f s %7.3f %7.3f %6.1f %% %8.1f\n", name, s.median, s.low, s.high,
              100 * (s.high - s.low) / s.median,
              static_cast<double>(source_bytes) / 1e6 / s.median);
}

// Runs the contenders `repetitions` times, the order turning with each repetition so that no
// contender always follows the same one; returns the wall times of each.
std::vector<std::vector<double>> interleaved(const std::vector<std::function<Outcome()>>& runs,
                                             int repetitions) {
  std::vector<std::vector<double>> seconds(runs.size());
  for (int rep = 0; rep < repetitions; ++rep) {
    for (std::size_t turn = 0; turn < runs.size(); ++turn) {
      // With three contenders, repetition 0 runs 0, 1, 2 and repetition 1 runs 1, 2, 0.
      std::size_t which = (static_cast<std::size_t>(rep) + turn) % runs.size();
      // Times are filed under the contender's place in `runs`, not under its turn, so callers can
      // index the result by the order of their list. Only the wall time is kept: a contender that
      // cares about its exit status has to record it itself, as run_reframe in measure_size does.
      seconds[which].push_back(runs[which]().seconds);
    }
  }
  return seconds;
}

// The awk script's run on a hard link of the same source in a folder of its own, so that its
// outputs stand beside reframe's for comparison.
struct AwkRun {
  std::string dir;
  std::function<Outcome()> run;
};

// Expects BENCH.clw to be in `dir` already, since it links to it. Nothing is run here; the caller
// decides when to call `run` and how often.
AwkRun awk_contender(const Options& options, const Tools& tools, const std::string& dir) {
  AwkRun awk;
  awk.dir = dir + "/awk";
  make_dirs(awk.dir);
  link_file(dir + "/BENCH.clw", awk.dir + "/BENCH.clw");
  // The folder is copied into the closure because `awk` is a local that goes away on return.
  // `options` and `tools` are held by reference and must outlive the contender.
  awk.run = [&options, &tools, awk_dir = awk.dir] {
    Streams streams;
    streams.out = awk_dir + "/awk.out";
    streams.err = awk_dir + "/awk.err";
    streams.env = {"LC_ALL=C"};
    return run_detached({tools.mawk, "-v", "base=BENCH", "-f", options.awk_script}, awk_dir,
                        streams);
  };
  return awk;
}

// The three outputs of the awk script against reframe's; says which differ.
bool awk_agrees(const std::string& dir, const std::string& reframe_out, const AwkRun& awk) {
  std::vector<std::string> differ;
  if (!same_bytes(dir + "/BENCH.fil", awk.dir + "/BENCH.fil")) differ.push_back("BENCH.fil");
  if (!same_bytes(dir + "/update_.bat", awk.dir + "/update_.bat")) differ.push_back("update_.bat");
  if (!same_bytes(reframe_out, awk.dir + "/awk.out")) differ.push_back("standard output");
  if (differ.empty()) {
    std::printf("  the awk script's outputs: the same bytes as reframe's\n");
    return true;
  }
  std::string list;
  for (const std::string& d : differ)
    list += (list.empty() ? "" : ", ") + d;
  std::printf("  the awk script's outputs DIFFER from reframe's: %s\n", list.c_str());
  return false;
}

// With `own_peak` the run is traced for the peak RSS of reframe alone; timed runs are not.
Outcome run_reframe_in(const Options& options, const std::string& dir, const std::string& out,
                       bool own_peak = false) {
  // Clearing the outputs first keeps an earlier run's files from passing for this run's, and it
  // happens before run_detached, outside the time that call reports.
  for (const std::string& f : {dir + "/BENCH.fil", out, dir + "/update_.bat"})
    remove_file(f);
  Streams streams;
  streams.out = out;
  streams.err = dir + "/reframe.err";
  streams.own_peak = own_peak;
  return run_detached({options.binary, "BENCH"}, dir, streams);
}

// A 20-line source: what starting and ending a run costs, against the awk script's start.
void measure_startup(const Options& options, const Tools& tools) {
  // Both contenders run once untimed, which leaves the outputs awk_agrees compares; then
  // interleaved() times them and the medians are divided.
  std::string dir = options.scratch + "/start-up";
  make_dirs(dir);
  SourceFacts facts = write_source(dir + "/BENCH.clw", 20, StopAt::source_lines);
  std::printf("\nstart-up: a source of %s lines, %s bytes, converted %s times each, interleaved\n",
              grouped(facts.lines).c_str(), grouped(facts.bytes).c_str(),
              grouped(options.startup_runs).c_str());
  const std::string out = dir + "/reframe.out";
  auto reframe = [&] { return run_reframe_in(options, dir, out); };
  if (tools.mawk.empty()) {
    std::printf("  mawk is not installed (apt-get install mawk): no awk script to weigh against\n");
    // A figure that could not be measured is still recorded, as a miss, so that the summary shows
    // the gap.
    figure("start-up: 20 lines, reframe / awk script", "not measured", "<= 1.00", false);
    return;
  }
  AwkRun awk = awk_contender(options, tools, dir);
  Outcome first = reframe();
  awk.run();
  bool agree = first.status == 0 && awk_agrees(dir, out, awk);
  std::vector<std::vector<double>> seconds =
      interleaved({reframe, awk.run}, static_cast<int>(options.startup_runs));
  double ratio = median_of(seconds[0]) / median_of(seconds[1]);
  std::printf("  median wall time: reframe %.3f ms, awk script %.3f ms\n",
              1e3 * median_of(seconds[0]), 1e3 * median_of(seconds[1]));
  // Speed alone does not pass: the untimed reframe run must have ended with 0 and the awk script's
  // outputs must match.
  figure("start-up: 20 lines, reframe / awk script", format("%.2f", ratio), "<= 1.00",
         agree && ratio <= max_startup_ratio);
  if (!options.keep) remove_tree(dir);
}

// One size: the redirected run against the copy floor and the awk script, interleaved.
struct SizeResult {
  // Stays false on each early return of measure_size, which keeps run() from computing memory
  // growth from a peak that was never taken.
  bool measured = false;
  long peak_rss_kib = 0;
};

// One untimed, traced run is checked against the hashes from write_source, the floor commands and
// the awk script are tried once, and only then are the contenders timed in turn. The correctness
// flags gathered on the way decide whether the time ratios can pass.
SizeResult measure_size(const Options& options, const Tools& tools, long long lines) {
  SizeResult result;
  std::string dir = options.scratch + "/lines-" + std::to_string(lines);
  make_dirs(dir);
  const std::string source = dir + "/BENCH.clw";
  std::printf("\nredirected, %s lines\n", grouped(lines).c_str());
  // Writing millions of source lines can take a while; the flush shows the heading before that,
  // even when standard output is buffered through a pipe.
  std::fflush(stdout);
  SourceFacts facts = write_source(source, lines, StopAt::source_lines);
  // The denominator of the percentages below leaves out the preamble and one line per block: 1,000
  // lines with a preamble of 10 and 40 blocks would give 950.
  long long body = facts.lines - facts.preamble_lines - facts.blocks;
  std::printf(
      "  source %s: %s bytes, %s blocks; of the body lines %.1f %% relabelled, %.1f %% dropped "
      "for \"::\", %.1f %% with trailing blanks\n",
      source.c_str(), grouped(facts.bytes).c_str(), grouped(facts.blocks).c_str(),
      100.0 * static_cast<double>(facts.relabelled) / static_cast<double>(body),
      100.0 * static_cast<double>(facts.dropped) / static_cast<double>(body),
      100.0 * static_cast<double>(facts.trailing_blanks) / static_cast<double>(body));

  const std::string fil = dir + "/BENCH.fil";
  const std::string out = dir + "/reframe.out";
  std::string size = grouped(lines) + " lines: ";
  std::vector<double> user_s, system_s;
  bool runs_ok = true;
  // Gathers CPU times as a side effect, since interleaved() keeps wall times only. `runs_ok` can
  // only turn false, so one failed repetition spoils the figures for this size.
  auto run_reframe = [&] {
    Outcome o = run_reframe_in(options, dir, out);
    if (o.status != 0) runs_ok = false;
    user_s.push_back(o.user);
    system_s.push_back(o.system);
    return o;
  };
  // One read and two outputs of the source's bytes: what the conversion cannot avoid.
  auto run_cat_floor = [&] {
    for (const char* f : {"/cat1.out", "/cat2.out"})
      remove_file(dir + f);
    Outcome total;
    // Success is the starting point and only a failing cat changes it, so the sum of three runs
    // carries an error from any one of them.
    total.status = 0;
    for (const char* target : {"/dev/null", "cat1.out", "cat2.out"}) {
      Streams streams;
      streams.out = target;
      Outcome one = run_detached({tools.cat, "BENCH.clw"}, dir, streams);
      total.seconds += one.seconds;
      if (one.status != 0) total.status = one.status;
    }
    return total;
  };
  // For the record, no target: NAME.fil copied 512 bytes at a time, and its 512-byte writes
  // alone (read a megabyte at a time), the write pattern of the channels.
  auto run_dd_floor = [&] {
    remove_file(dir + "/dd.fil");
    return run_detached({tools.dd, "if=BENCH.fil", "of=dd.fil", "bs=512", "status=none"}, dir, {});
  };
  // Large reads and small writes separate the cost of writing: one read of 1 MiB goes out as 2,048
  // writes of 512 bytes.
  auto run_writes_alone = [&] {
    remove_file(dir + "/obs.fil");
    return run_detached(
        {tools.dd, "if=BENCH.fil", "of=obs.fil", "ibs=1M", "obs=512", "status=none"}, dir, {});
  };

  // Calls run_reframe_in directly and not run_reframe, so that the traced run's times stay out of
  // the medians. It also leaves the files that the checks below, the dd contenders and awk_agrees
  // depend on.
  Outcome warm = run_reframe_in(options, dir, out, true);
  if (warm.status != 0) {
    std::printf("  reframe ended with status %d; not measured. Its output began:\n%s\n%s\n",
                warm.status, printable(read_file(out).substr(0, 600)).c_str(),
                printable(read_file(dir + "/reframe.err").substr(0, 600)).c_str());
    figure(size + "reframe runs", "status " + std::to_string(warm.status), "status 0", false);
    return result;
  }
  long long fil_size = -1, out_size = -1;
  // Checked right after the traced run; the repetitions that follow are tested for their exit
  // status only.
  bool fil_ok = holds(fil, facts.fil_bytes, facts.fil_hash, fil_size);
  bool out_ok = holds(out, facts.stdout_bytes, facts.stdout_hash, out_size);
  std::printf("  output checked: BENCH.fil %s bytes %s; standard output %s bytes %s\n",
              grouped(fil_size).c_str(), fil_ok ? "as expected" : "DIFFERS from the expected",
              grouped(out_size).c_str(), out_ok ? "as expected" : "DIFFERS from the expected");
  if (!fil_ok || !out_ok)
    std::printf("  (expected BENCH.fil %s bytes, standard output %s bytes)\n",
                grouped(facts.fil_bytes).c_str(), grouped(facts.stdout_bytes).c_str());
  // One untimed run of each floor command shows that it works before its times are trusted; ||
  // stops at the first that fails.
  if (run_cat_floor().status != 0 || run_dd_floor().status != 0 || run_writes_alone().status != 0) {
    std::printf("  a floor command failed; not measured\n");
    return result;
  }
  // The order fixes the indices into `seconds` below: 0 reframe, 1 the cat floor, 2 and 3 the two
  // dd runs. The awk script is appended last, so index 4 exists only when mawk was found, and the
  // tests for size() > 4 rely on that.
  std::vector<std::function<Outcome()>> contenders{run_reframe, run_cat_floor, run_dd_floor,
                                                   run_writes_alone};
  AwkRun awk;
  bool awk_ok = false;
  if (tools.mawk.empty()) {
    std::printf("  mawk is not installed (apt-get install mawk): no awk script to weigh against\n");
  } else {
    awk = awk_contender(options, tools, dir);
    Outcome first = awk.run();
    awk_ok = first.status == 0 && awk_agrees(dir, out, awk);
    if (first.status != 0) std::printf("  the awk script ended with status %d\n", first.status);
    contenders.push_back(awk.run);
  }

  std::vector<std::vector<double>> seconds = interleaved(contenders, options.repetitions);
  std::printf("  %-36s %9s %7s %7s %8s %8s\n", "", "median", "min", "max", "spread", "MB/s");
  print_series("reframe BENCH >file", seconds[0], facts.bytes);
  print_series("floor: cat >null, cat >2 files", seconds[1], facts.bytes);
  print_series("(dd bs=512 of BENCH.fil)", seconds[2], facts.bytes);
  print_series("(dd ibs=1M obs=512: writes alone)", seconds[3], facts.bytes);
  if (seconds.size() > 4) print_series("awk script (mawk, LC_ALL=C)", seconds[4], facts.bytes);
  std::printf("  reframe CPU, median: user %.3f s, system %.3f s\n", median_of(user_s),
              median_of(system_s));

  double reframe_median = median_of(seconds[0]);
  double floor_ratio = reframe_median / median_of(seconds[1]);
  // Gates the ratio figures below, so a fast run with a wrong output cannot meet them.
  bool good = runs_ok && fil_ok && out_ok;
  figure(size + "runs end 0, output exact", good ? "yes" : "no", "yes", good);
  figure(size + "reframe / floor", format("%.2f", floor_ratio), "<= 3",
         good && floor_ratio <= max_floor_ratio);
  if (seconds.size() > 4) {
    // A limit of 0.15 means that reframe may take up to 0.3 s where the script takes 2 s.
    double awk_ratio = reframe_median / median_of(seconds[4]);
    figure(size + "reframe / awk script", format("%.3f", awk_ratio), "<= 0.15",
           good && awk_ok && awk_ratio <= max_awk_ratio);
  } else {
    figure(size + "reframe / awk script", "not measured", "<= 0.15", false);
  }
  // The peak of the first run, traced to its exit (VmHWM of reframe's own image).
  result.peak_rss_kib = warm.peak_rss_kib;
  figure(size + "peak RSS", grouped(result.peak_rss_kib) + " KiB", "< 4,096 KiB",
         result.peak_rss_kib < max_rss_kib);
  // Set only once the peak and the medians are in, after the last early return.
  result.measured = true;
  if (!options.keep) remove_tree(dir);
  return result;
}

// The first number in a `perf stat -x,` report, or -1 when the counter is not supported.
long long perf_count(const std::string& report) {
  // Blank lines and # comments are skipped and the first data line decides, as only one event is
  // asked for. "12345,,instructions:u" gives 12345; "<not supported>,," is not all digits and
  // gives -1.
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string first = line.substr(0, line.find(','));
    if (!first.empty() && std::all_of(first.begin(), first.end(), ::isdigit))
      return std::stoll(first);
    return -1;
  }
  return -1;
}

// "Collected : N" in callgrind's summary.
long long callgrind_count(const std::string& report) {
  std::size_t at = report.find("Collected :");
  if (at == std::string::npos) return -1;
  // 11 is the length of "Collected :"; stoll skips the blanks after it and stops at the first
  // character that is no digit.
  return std::stoll(report.substr(at + 11));
}

// Instructions per source line, by the hardware counter where the machine has one, else by
// callgrind on a smaller source (its count is exact, its time is not of interest).
void measure_instructions(const Options& options, const Tools& tools) {
  std::string dir = options.scratch + "/instructions";
  make_dirs(dir);
  const std::string out = dir + "/reframe.out";
  const std::string report = dir + "/count.txt";
  // Returns the instruction count of one conversion, or -1 when the command fails or the report
  // holds no count.
  auto count = [&](const std::vector<std::string>& prefix, bool perf) {
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {options.binary, "BENCH"});
    Streams streams;
    streams.out = out;
    // perf writes its report itself through -o, so its standard error can go; callgrind prints its
    // summary on standard error, which therefore becomes the report.
    streams.err = perf ? "/dev/null" : report;
    Outcome o = run_detached(argv, dir, streams);
    // The LL suffix is needed: the lambda's return type is deduced, and a plain -1 would be an int
    // beside the long long of the other return.
    if (o.status != 0) return -1LL;
    return perf ? perf_count(read_file(report)) : callgrind_count(read_file(report));
  };
  // The "--" ends perf's own options, so that the binary and its argument, appended by count(),
  // are taken as the command to run.
  const std::vector<std::string> perf{tools.perf,       "stat", "-x,",  "-e",
                                      "instructions:u", "-o",   report, "--"};
  // Only the summary is wanted, so the profile file itself is thrown away.
  const std::vector<std::string> callgrind{tools.valgrind, "--tool=callgrind",
                                           "--callgrind-out-file=/dev/null"};
  bool use_perf = false;
  long long lines = options.instruction_lines;
  if (!tools.perf.empty()) {
    write_source(dir + "/BENCH.clw", 20, StopAt::source_lines);
    // An installed perf may still lack the counter, for instance in a virtual machine, so a
    // 20-line trial decides. Requiring more than 0 rules out both the -1 of a failure and an empty
    // count.
    use_perf = count(perf, true) > 0;
  }
  if (use_perf) lines = options.sizes.empty() ? 1'000'000 : options.sizes.front();
  if (!use_perf && tools.valgrind.empty()) {
    std::printf("\ninstructions: perf has no instruction counter here and valgrind is missing\n");
    figure("instructions per source line", "not measured", "<= 450", false);
    return;
  }
  const std::vector<std::string>& tool = use_perf ? perf : callgrind;
  // Both sources are written to the same BENCH.clw, so the small one has to be counted before the
  // large one replaces it.
  SourceFacts small = write_source(dir + "/BENCH.clw", 20, StopAt::source_lines);
  long long start = count(tool, use_perf);
  SourceFacts facts = write_source(dir + "/BENCH.clw", lines, StopAt::source_lines);
  long long total = count(tool, use_perf);
  std::printf("\ninstructions (%s), user mode: %s for %s lines, %s for %s lines\n",
              use_perf ? "perf stat -e instructions:u" : "valgrind --tool=callgrind",
              grouped(total).c_str(), grouped(facts.lines).c_str(), grouped(start).c_str(),
              grouped(small.lines).c_str());
  if (total < 0 || start < 0) {
    figure("instructions per source line", "not measured", "<= 450", false);
    return;
  }
  // The target is judged on the whole cost; the other rate printed takes the 20-line run off. With
  // 40,500,000 instructions for 100,000 lines and 500,000 for 20 lines, that is 405 in all and 400
  // past the start and the end.
  double per_line = static_cast<double>(total) / static_cast<double>(facts.lines);
  std::printf("  per line of %.1f bytes: %.0f in all, %.0f past the start and the end\n",
              static_cast<double>(facts.bytes) / static_cast<double>(facts.lines), per_line,
              static_cast<double>(total - start) / static_cast<double>(facts.lines - small.lines));
  figure("instructions per source line", format("%.0f", per_line), "<= 450",
         per_line <= max_instructions_per_line);
  if (!options.keep) remove_tree(dir);
}

// How many times `what` stands in `text`.
long long occurrences(const std::string& text, const std::string& what) {
  long long n = 0;
  // The search resumes one character further on, so overlapping matches count: "aa" stands twice
  // in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// --check on a source of many structures against the run itself: what the report adds to the
// conversion it carries out, which must grow with the source and no faster.
void measure_check(const Options& options) {
  // The plain run and --check each go once, and their output is examined in full; they are then
  // repeated for medians unless the check is far too slow.
  std::string dir = options.scratch + "/check";
  make_dirs(dir);
  SourceFacts facts = write_source(dir + "/BENCH.clw", options.check_structures, StopAt::blocks,
                                   false, Labels::distinct);
  // One block in a hundred, after the first 37, takes the label of the block 37 before it.
  long long shared = facts.blocks / 100;
  std::printf(
      "\n--check: a source of %s structures, %s lines, %s bytes; %s labels share a DOS "
      "data file with an earlier one\n",
      grouped(facts.blocks).c_str(), grouped(facts.lines).c_str(), grouped(facts.bytes).c_str(),
      grouped(shared).c_str());
  std::fflush(stdout);
  const std::string name = grouped(facts.blocks) + " structures: ";
  const std::string out = dir + "/reframe.out";
  const std::string report = dir + "/check.out";
  bool runs_ok = true;
  auto run = [&] {
    Outcome o = run_reframe_in(options, dir, out);
    if (o.status != 0) runs_ok = false;
    return o;
  };
  bool checks_ok = true;
  auto check = [&] {
    Streams streams;
    streams.out = report;
    streams.err = dir + "/check.err";
    Outcome o = run_detached({options.binary, "--check", "BENCH"}, dir, streams);
    // The shared data files make it a report with warnings.
    if (o.status != 1) checks_ok = false;
    return o;
  };
  Outcome first_run = run();
  long long fil_size = -1;
  // Tested before the first --check, so that the bytes judged are those of the plain run.
  bool fil_ok = holds(dir + "/BENCH.fil", facts.fil_bytes, facts.fil_hash, fil_size);
  Outcome first_check = check();
  // Later checks write to the same file, but only this first report is read; the repetitions are
  // judged by exit status.
  std::string text = read_file(report);
  long long warnings = occurrences(text, ") share the DOS data file ");
  // The count is searched for without thousands separators, and the ": " in front keeps 100000
  // from matching the tail of a longer number such as 1100000.
  bool report_ok = checks_ok && warnings == shared &&
                   text.find(": " + std::to_string(facts.blocks) + " structures converted, ") !=
                       std::string::npos;
  std::printf(
      "  first runs: reframe %.3f s (status %d, BENCH.fil %s), --check %.3f s (status %d, "
      "%s warnings of a shared data file%s)\n",
      first_run.seconds, first_run.status, fil_ok ? "as expected" : "NOT as expected",
      first_check.seconds, first_check.status, grouped(warnings).c_str(),
      report_ok ? "" : ", report NOT as expected");
  // Starts with the single first runs, so that the medians and the ratio below work whether or not
  // the runs are repeated.
  std::vector<std::vector<double>> seconds{{first_run.seconds}, {first_check.seconds}};
  // A plain run of 0.1 s and a check of 2.5 s make a factor of 25, over the limit of 20, and the
  // single pair then gives the figure.
  if (first_check.seconds < check_ratio_not_repeated * first_run.seconds) {
    seconds = interleaved({run, check}, options.repetitions);
    std::printf("  median wall time: reframe %.3f s, --check %.3f s (%d runs each)\n",
                median_of(seconds[0]), median_of(seconds[1]), options.repetitions);
  } else {
    std::printf("  --check is not repeated: its first run took %.0f times the run's\n",
                first_check.seconds / first_run.seconds);
  }
  bool good = runs_ok && checks_ok && fil_ok && report_ok;
  figure("--check: " + name + "runs end 0, checks 1, outputs exact", good ? "yes" : "no", "yes",
         good);
  double ratio = median_of(seconds[1]) / median_of(seconds[0]);
  figure("--check: " + name + "check / run", format("%.2f", ratio), "<= 3",
         good && ratio <= max_check_ratio);
  if (!options.keep) remove_tree(dir);
}

// True when the words of `line` appear in this order in `received`: the echo reached the
// screen, however the renderer chose to move over the blanks between them.
bool shown(const std::string& received, const std::string& line) {
  std::istringstream words(line);
  std::size_t at = 0;
  for (std::string word; words >> word;) {
    // Searching on from the end of the previous word enforces the order and keeps one piece of
    // text from serving two words. "a  b" is found in "a", a cursor movement, "b"; a word that is
    // itself broken up by an escape sequence is not.
    at = received.find(word, at);
    if (at == std::string::npos) return false;
    at += word.size();
  }
  // An empty expected line counts as not shown, as it would otherwise match anything.
  return !line.empty();
}

// A 120 x 40 tmux pane: reframe against cat of the text it echoes.
void measure_pane(const Options& options, const Tools& tools) {
  // reframe first runs redirected to make the text for cat; then both run in turn in a pane, and
  // each reframe run is checked for its exit status, its BENCH.fil and the last line on the
  // screen.
  std::string dir = options.scratch + "/pane";
  make_dirs(dir);
  SourceFacts facts =
      write_source(dir + "/BENCH.clw", options.terminal_lines, StopAt::source_lines);
  std::printf(
      "\nterminal: a 120 x 40 tmux pane, LC_ALL=C.UTF-8, standard input from /dev/null; %s "
      "source lines, %s echoed lines of %s bytes of text\n",
      grouped(facts.lines).c_str(), grouped(facts.echoed_lines).c_str(),
      grouped(facts.echoed_text_bytes).c_str());
  if (tools.tmux.empty()) {
    std::printf("  tmux is not installed: not measured\n");
    figure("terminal: reframe / cat, wall time", "not measured", "<= 1.5", false);
    return;
  }
  // The text cat shows: what reframe writes to redirected standard output.
  const std::string text = dir + "/echo.txt";
  long long text_size = -1;
  bool text_ok = run_reframe_in(options, dir, text).status == 0 &&
                 holds(text, facts.stdout_bytes, facts.stdout_hash, text_size);
  const std::string capture = dir + "/pane.capture";
  // Starts from the redirected run's verdict: if the text given to cat is not the expected one,
  // the comparison cannot pass.
  bool runs_ok = text_ok;
  bool fil_ok = true, screen_ok = true;
  std::vector<double> bytes_per_byte, cat_bytes;
  std::string pane_size;
  auto in_pane = [&](const std::vector<std::string>& argv) {
    PaneRun run = run_in_pane(tools.tmux, options.self, argv, dir, 120, 40, capture);
    if (!run.failure.empty()) std::printf("  %s\n", run.failure.c_str());
    pane_size = run.size;
    Outcome o;
    o.seconds = run.seconds;
    // A failure of the pane itself is turned into status -1, so it counts as a failed run whatever
    // status the PaneRun holds.
    o.status = run.failure.empty() ? run.status : -1;
    if (o.status != 0) runs_ok = false;
    return std::make_pair(o, run);
  };
  auto reframe = [&] {
    // Removed before each run, so that holds() below cannot be satisfied by the file of an earlier
    // repetition.
    remove_file(dir + "/BENCH.fil");
    auto [o, run] = in_pane({options.binary, "BENCH"});
    long long size = -1;
    if (!holds(dir + "/BENCH.fil", facts.fil_bytes, facts.fil_hash, size)) fil_ok = false;
    // The last echoed line is looked for because it can only be on the screen once the output has
    // got to its end.
    if (!shown(run.screen, facts.last_echoed)) screen_ok = false;
    bytes_per_byte.push_back(static_cast<double>(run.bytes) /
                             static_cast<double>(facts.echoed_text_bytes));
    return o;
  };
  auto cat = [&] {
    auto [o, run] = in_pane({tools.cat, text});
    cat_bytes.push_back(static_cast<double>(run.bytes));
    return o;
  };
  // At most three pane runs each, so the default of 5 repetitions becomes 3 here.
  int repetitions = std::max(1, std::min(options.repetitions, 3));
  std::vector<std::vector<double>> seconds = interleaved({reframe, cat}, repetitions);
  std::printf("  pane %s; median wall time: reframe %.3f s, cat %.3f s (%d runs each)\n",
              pane_size.c_str(), median_of(seconds[0]), median_of(seconds[1]), repetitions);
  std::printf("  bytes written to the terminal: reframe %.3f per echoed byte, cat %s in all\n",
              median_of(bytes_per_byte),
              grouped(static_cast<long long>(median_of(cat_bytes))).c_str());
  bool good = runs_ok && fil_ok && screen_ok;
  figure("terminal: runs end 0, BENCH.fil exact, last line shown", good ? "yes" : "no", "yes",
         good);
  double ratio = median_of(seconds[0]) / median_of(seconds[1]);
  figure("terminal: reframe / cat, wall time", format("%.2f", ratio), "<= 1.5",
         good && ratio <= max_terminal_time_ratio);
  double per_byte = median_of(bytes_per_byte);
  figure("terminal: bytes written per echoed byte", format("%.3f", per_byte), "<= 1.1",
         good && per_byte <= max_terminal_bytes_per_byte);
  if (!options.keep) remove_tree(dir);
}

// Calls of write in an `strace -c` summary; 0 when the summary lists none.
long long write_calls(const std::string& summary) {
  std::istringstream in(read_file(summary));
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;)
      w.push_back(word);
    // A row reads: share of time, seconds, microseconds per call, calls, errors, name. The errors
    // column is blank when there are none, so the name is taken from the end and the calls from
    // index 3: "100.00 0.001 2 512 write" gives 512.
    if (w.size() >= 5 && w.back() == "write") return std::stoll(w[3]);
  }
  return 0;
}

// A bare pseudo-terminal read as fast as it fills: every byte and every write call counted.
void measure_pty(const Options& options, const Tools& tools) {
  // Untraced runs come first, for the bytes and the correctness of the output; traced runs then
  // count the write calls, since strace would distort the time. ECHO carries the echoed lines, and
  // QUIET gives the baseline of a run without any.
  std::string dir = options.scratch + "/pty";
  make_dirs(dir);
  std::printf("\npseudo-terminal: 120 x 40, TERM=xterm-256color, LC_ALL=C.UTF-8, read at once\n");
  SourceFacts facts = write_source(dir + "/ECHO.clw", options.pty_echo_lines, StopAt::echoed_lines);
  write_source_without_echo(dir + "/QUIET.clw");
  const std::vector<std::string> env{"TERM=xterm-256color", "LC_ALL=C.UTF-8"};
  // run_on_terminal takes a function from the terminal's path to the command line, because
  // traced() needs that path. Here it is ignored. `name` is copied, as the parameter is gone by
  // the time the inner function is called.
  auto plain = [&](const std::string& name) {
    return [&options, name](const std::string&) {
      return std::vector<std::string>{options.binary, name};
    };
  };
  TerminalOutcome echo = run_on_terminal(plain("ECHO"), dir, 120, 40, env, dir + "/echo.tty");
  TerminalOutcome quiet = run_on_terminal(plain("QUIET"), dir, 120, 40, env, dir + "/quiet.tty");
  long long fil_size = -1;
  // Settled before the traced runs, which convert ECHO again and write over ECHO.fil.
  bool ok = echo.run.status == 0 &&
            holds(dir + "/ECHO.fil", facts.fil_bytes, facts.fil_hash, fil_size) &&
            shown(read_file(dir + "/echo.tty"), facts.last_echoed);
  std::printf(
      "  %s lines echoed, %s bytes of text; the terminal received %s bytes (%.3f per echoed byte) "
      "in %.3f s (status %d%s%s); a run that echoes nothing sends %s bytes\n",
      grouped(facts.echoed_lines).c_str(), grouped(facts.echoed_text_bytes).c_str(),
      grouped(echo.bytes).c_str(),
      static_cast<double>(echo.bytes) / static_cast<double>(facts.echoed_text_bytes),
      echo.run.seconds, echo.run.status, echo.timed_out ? ", killed after the deadline" : "",
      ok ? "" : ", output or screen NOT as expected", grouped(quiet.bytes).c_str());
  if (tools.strace.empty()) {
    std::printf("  strace is not installed: the write calls to the terminal are not counted\n");
    figure("pty: write calls per echoed line", "not counted", "<= 1", false);
    return;
  }
  // Only the writes that reach the terminal count (-P); the channels' own writes to ECHO.fil and
  // update_.bat are counted apart, for the record.
  auto traced = [&](const std::string& name, const std::string& summary, bool terminal_only) {
    return [&, name, summary, terminal_only](const std::string& slave) {
      std::vector<std::string> argv{tools.strace, "-f", "-c", "-o", summary, "-e", "trace=write"};
      // -P limits the trace to calls on these paths. /dev/tty is listed beside the slave because
      // it is another name for the same controlling terminal.
      if (terminal_only) argv.insert(argv.end(), {"-P", slave, "-P", "/dev/tty"});
      argv.insert(argv.end(), {"--", options.binary, name});
      return argv;
    };
  };
  const std::string echo_summary = dir + "/echo.strace";
  const std::string quiet_summary = dir + "/quiet.strace";
  const std::string all_summary = dir + "/all.strace";
  TerminalOutcome a = run_on_terminal(traced("ECHO", echo_summary, true), dir, 120, 40, env,
                                      dir + "/echo-traced.tty");
  TerminalOutcome b = run_on_terminal(traced("QUIET", quiet_summary, true), dir, 120, 40, env,
                                      dir + "/quiet-traced.tty");
  TerminalOutcome c = run_on_terminal(traced("ECHO", all_summary, false), dir, 120, 40, env,
                                      dir + "/all-traced.tty");
  long long echo_writes = write_calls(echo_summary);
  long long quiet_writes = write_calls(quiet_summary);
  long long all_writes = write_calls(all_summary);
  // A missing summary reads as 0 calls, which would look like an excellent result; requiring
  // status 0 from the three traced runs guards against that.
  bool traced_ok = a.run.status == 0 && b.run.status == 0 && c.run.status == 0;
  std::printf(
      "  write calls (strace -f -c -e trace=write): %s to the terminal while echoing, %s "
      "in a run that echoes nothing, %s to every descriptor while echoing%s\n",
      grouped(echo_writes).c_str(), grouped(quiet_writes).c_str(), grouped(all_writes).c_str(),
      traced_ok ? "" : " (a traced run failed)");
  // Taking off the quiet run removes the writes that belong to starting and ending: 2,010 calls
  // against 10, over 20,000 echoed lines, make 0.1.
  double per_line =
      static_cast<double>(echo_writes - quiet_writes) / static_cast<double>(facts.echoed_lines);
  figure("pty: write calls per echoed line", format("%.4f", per_line), "<= 1",
         ok && traced_ok && per_line <= max_writes_per_line);
  if (!options.keep) remove_tree(dir);
}

// Arguments win over the environment, which wins over the built-in scratch folder. Bad input
// throws, and main turns that into a message and exit status 2.
Options parse(int argc, char** argv) {
  Options options;
  if (const char* tmp = std::getenv("REFRAME_BENCH_SCRATCH")) options.scratch = tmp;
  // Splits at commas and leaves the items as text, so it serves the section names of --skip as
  // well as the sizes of --lines.
  auto numbers = [](const std::string& list) {
    std::vector<std::string> items;
    std::stringstream parts(list);
    for (std::string item; std::getline(parts, item, ',');)
      items.push_back(item);
    return items;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Captures `i` by reference and moves it on, so that the loop does not read the value as an
    // argument of its own.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--binary") {
      options.binary = value();
    } else if (arg == "--scratch") {
      options.scratch = value();
    } else if (arg == "--repetitions") {
      options.repetitions = std::stoi(value());
    } else if (arg == "--terminal-lines") {
      options.terminal_lines = std::stoll(value());
    } else if (arg == "--keep") {
      options.keep = true;
    } else if (arg == "--skip") {
      // Repeated --skip arguments add up, whereas each --lines replaces the sizes given before it.
      for (const std::string& s : numbers(value()))
        options.skip.insert(s);
    } else if (arg == "--lines") {
      options.sizes.clear();
      for (const std::string& n : numbers(value()))
        options.sizes.push_back(std::stoll(n));
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  if (options.repetitions < 1) throw std::runtime_error("--repetitions must be 1 or more");
  return options;
}

// Checks what the benchmark needs, settles the paths and runs the sections in a fixed order. It
// returns 2 when it cannot start and 0 once the summary is printed, also when figures miss their
// targets.
int run(int argc, char** argv) {
  Options options = parse(argc, argv);
  if (!executable(options.binary)) {
    std::fprintf(stderr, "reframe_bench: no reframe binary at %s\n", options.binary.c_str());
    return 2;
  }
  Tools tools;
  tools.cat = find_program("cat");
  tools.dd = find_program("dd");
  tools.mawk = find_program("mawk");
  tools.strace = find_program("strace");
  tools.tmux = find_program("tmux");
  tools.valgrind = find_program("valgrind");
  tools.perf = find_program("perf");
  tools.unshare = find_program("unshare");
  tools.shell = find_program("sh");
  // cat and dd are the floors of measure_size, and sh goes to the disk section; the other tools
  // may be missing.
  if (tools.cat.empty() || tools.dd.empty() || tools.shell.empty()) {
    std::fprintf(stderr, "reframe_bench: cat, dd and sh are needed\n");
    return 2;
  }
  // A tmux of the caller's own must not take the benchmark's panes for nested ones.
  ::unsetenv("TMUX");
  ::unsetenv("TMUX_PANE");
  // Must come before the scratch path is resolved, since absolute() throws for a folder that does
  // not exist yet.
  make_dirs(options.scratch);
  // The children run in their own folders: every path they are given is absolute.
  options.binary = absolute(options.binary);
  options.scratch = absolute(options.scratch);
  options.awk_script = absolute(options.awk_script);
  // Resolved now because /proc/self names whichever process looks at it: in a child the link would
  // lead to the child's own program.
  options.self = absolute("/proc/self/exe");
  std::printf("reframe benchmark: %ld cores online; %d repetitions, interleaved, medians\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), options.repetitions);
  std::printf("binary %s\nscratch %s\n", options.binary.c_str(), options.scratch.c_str());
  std::printf("  %-56s %-16s %-16s\n", "figure", "measured", "target");
  auto section = [&](const char* name) { return options.skip.count(name) == 0; };

  if (section("start-up")) measure_startup(options, tools);
  if (section("redirected")) {
    std::vector<SizeResult> sizes;
    for (long long lines : options.sizes)
      sizes.push_back(measure_size(options, tools, lines));
    // Needs two measured sizes, and compares the first with the last in the order given, not the
    // smallest with the largest.
    if (sizes.size() >= 2 && sizes.front().measured && sizes.back().measured) {
      // A first peak of 3,000 KiB and a last one of 3,100 KiB are shown as +100 KiB; the plus sign
      // is added by hand for growth only.
      long growth = sizes.back().peak_rss_kib - sizes.front().peak_rss_kib;
      figure("peak RSS, " + grouped(options.sizes.back()) + " less " +
                 grouped(options.sizes.front()) + " lines",
             (growth > 0 ? "+" : "") + grouped(growth) + " KiB", "within 512 KiB",
             std::labs(growth) <= max_rss_growth_kib);
    }
  }
  if (section("instructions")) measure_instructions(options, tools);
  if (section("check")) measure_check(options);
  // One section name covers both terminal measurements, so they are skipped together.
  if (section("terminal")) {
    measure_pane(options, tools);
    measure_pty(options, tools);
  }
  if (section("disk")) {
    // `lines` is not set here, so the disk section uses the default of DiskSetup and not the sizes
    // from --lines.
    DiskSetup setup;
    setup.binary = options.binary;
    setup.scratch = options.scratch;
    setup.unshare = tools.unshare;
    setup.shell = tools.shell;
    setup.keep = options.keep;
    measure_full_disk(setup);
  }
  print_summary();
  return 0;
}

}  // namespace
}  // namespace reframe::bench

int main(int argc, char** argv) {
  // Handled before parse(), which would reject --in-pane as an unknown argument.
  if (argc > 1 && std::strcmp(argv[1], "--in-pane") == 0)
    return reframe::bench::pane_child(argc, argv);
  try {
    return reframe::bench::run(argc, argv);
  } catch (const std::exception& e) {
    // Also reached by std::stoi and std::stoll when an argument is no number; the message is then
    // the library's own.
    std::fprintf(stderr, "reframe_bench: %s\n", e.what());
    return 2;
  }
}
