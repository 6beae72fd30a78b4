// The reframe benchmark: converts generated sources of 1 and 5 million lines with the release
// binary and compares it with what copying the same bytes costs; then echoes 20,000 lines on a
// pseudo-terminal and counts what reaches the terminal. It prints figures with their targets;
// it is a program, never a test.
//
// Usage: reframe_bench [--binary PATH] [--scratch DIR] [--repetitions N] [--lines N,N,...]
//                      [--echo-lines N] [--keep]

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "source.h"
#include "spawn.h"

namespace reframe::bench {
namespace {

struct Options {
  std::string binary = REFRAME_BINARY;
  std::string scratch = REFRAME_BENCH_SCRATCH;
  int repetitions = 5;
  std::vector<long long> sizes{1'000'000, 5'000'000};
  long long echo_lines = 20'000;
  bool keep = false;
};

// The targets.
constexpr double max_floor_ratio = 4.0;
constexpr long max_rss_kib = 4 * 1024;
constexpr long max_rss_growth_kib = 512;
constexpr double max_terminal_bytes_per_byte = 1.1;
constexpr double max_writes_per_line = 1.0;

struct Figure {
  std::string name;
  std::string measured;
  std::string target;
  bool pass = false;
};

std::vector<Figure> figures;

void figure(const std::string& name, const std::string& measured, const std::string& target,
            bool pass) {
  figures.push_back({name, measured, target, pass});
  std::printf("  %-44s %-16s %-14s %s\n", name.c_str(), measured.c_str(), target.c_str(),
              pass ? "PASS" : "MISS");
  std::fflush(stdout);
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

std::string grouped(long long n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    std::string path = dir + name;
    if (executable(path)) return path;
  }
  return {};
}

void make_dirs(const std::string& path) {
  std::string partial;
  std::stringstream parts(path);
  std::string part;
  if (!path.empty() && path[0] == '/') partial = "/";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    partial += part + "/";
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST)
      throw std::runtime_error("cannot make " + partial + ": " + std::strerror(errno));
  }
}

std::string absolute(const std::string& path) {
  char* full = ::realpath(path.c_str(), nullptr);
  if (full == nullptr)
    throw std::runtime_error("cannot resolve " + path + ": " + std::strerror(errno));
  std::string result = full;
  std::free(full);
  return result;
}

void remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw std::runtime_error("cannot remove " + path + ": " + std::strerror(errno));
}

std::string read_start(const std::string& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32 && c != '\n') c = '.';
  }
  return text;
}

// True when the file holds exactly the expected bytes; `size` is -1 when it is missing.
bool holds(const std::string& path, long long bytes, std::uint64_t hash, long long& size) {
  struct stat st {};
  size = -1;
  if (::stat(path.c_str(), &st) != 0) return false;
  return hash_file(path, size) == hash && size == bytes;
}

struct Spread {
  double median = 0, low = 0, high = 0;
};

Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  Spread s;
  std::size_t n = values.size();
  s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.low = values.front();
  s.high = values.back();
  return s;
}

void print_series(const char* name, const std::vector<double>& seconds, long long source_bytes) {
  Spread s = spread_of(seconds);
  std::printf("  %-34s %7.3f s %7.3f %7.3f %6.1f %% %8.1f\n", name, s.median, s.low, s.high,
              100 * (s.high - s.low) / s.median,
              static_cast<double>(source_bytes) / 1e6 / s.median);
}

// One size: the redirected run against its two floors, interleaved.
struct SizeResult {
  bool measured = false;
  long peak_rss_kib = 0;
};

SizeResult measure_size(const Options& options, long long lines, const std::string& cat,
                        const std::string& dd) {
  SizeResult result;
  std::string dir = options.scratch + "/lines-" + std::to_string(lines);
  make_dirs(dir);
  const std::string source = dir + "/BENCH.clw";
  std::printf("\n%s lines\n", grouped(lines).c_str());
  std::fflush(stdout);
  SourceFacts facts = write_source(source, lines, StopAt::source_lines);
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
  const std::string err = dir + "/reframe.err";
  auto run_reframe = [&] {
    for (const std::string& f : {fil, out, dir + "/update_.bat"})
      remove_file(f);
    return run_detached({options.binary, "BENCH"}, dir, {"/dev/null", out, err});
  };
  // One read and two outputs of the source's bytes: what the conversion cannot avoid.
  auto run_cat_floor = [&] {
    for (const char* f : {"/cat1.out", "/cat2.out"})
      remove_file(dir + f);
    Outcome total;
    total.status = 0;
    for (const char* target : {"/dev/null", "cat1.out", "cat2.out"}) {
      Outcome one = run_detached({cat, "BENCH.clw"}, dir, {"/dev/null", target, "/dev/null"});
      total.seconds += one.seconds;
      if (one.status != 0) total.status = one.status;
    }
    return total;
  };
  // NAME.fil written 512 bytes at a time: the write pattern of the channels.
  auto run_dd_floor = [&] {
    remove_file(dir + "/dd.fil");
    return run_detached({dd, "if=BENCH.fil", "of=dd.fil", "bs=512", "status=none"}, dir, {});
  };
  // For the record, no target: the 512-byte writes of NAME.fil alone, read a megabyte at a time.
  auto run_writes_alone = [&] {
    remove_file(dir + "/obs.fil");
    return run_detached({dd, "if=BENCH.fil", "of=obs.fil", "ibs=1M", "obs=512", "status=none"}, dir,
                        {});
  };

  Outcome warm = run_reframe();
  if (warm.status != 0) {
    std::printf("  reframe ended with status %d; not measured. Its output began:\n%s\n%s\n",
                warm.status, printable(read_start(out, 600)).c_str(),
                printable(read_start(err, 600)).c_str());
    figure(grouped(lines) + " lines: reframe runs", "status " + std::to_string(warm.status),
           "status 0", false);
    return result;
  }
  long long fil_size = -1, out_size = -1;
  bool fil_ok = holds(fil, facts.fil_bytes, facts.fil_hash, fil_size);
  bool out_ok = holds(out, facts.stdout_bytes, facts.stdout_hash, out_size);
  std::printf("  output checked: BENCH.fil %s bytes %s; standard output %s bytes %s\n",
              grouped(fil_size).c_str(), fil_ok ? "as expected" : "DIFFERS from the expected",
              grouped(out_size).c_str(), out_ok ? "as expected" : "DIFFERS from the expected");
  if (!fil_ok || !out_ok)
    std::printf("  (expected BENCH.fil %s bytes, standard output %s bytes)\n",
                grouped(facts.fil_bytes).c_str(), grouped(facts.stdout_bytes).c_str());
  if (run_cat_floor().status != 0 || run_dd_floor().status != 0 || run_writes_alone().status != 0) {
    std::printf("  a floor command failed; not measured\n");
    return result;
  }

  std::vector<double> reframe_s, cat_s, dd_s, writes_s, user_s, system_s;
  std::vector<long> rss;
  bool runs_ok = true;
  for (int rep = 0; rep < options.repetitions; ++rep) {
    // The order turns with each repetition, so no contender always follows the same one.
    for (int turn = 0; turn < 4; ++turn) {
      switch ((rep + turn) % 4) {
        case 0: {
          Outcome o = run_reframe();
          if (o.status != 0) {
            std::printf("  repetition %d: reframe status %d\n", rep, o.status);
            runs_ok = false;
          }
          reframe_s.push_back(o.seconds);
          user_s.push_back(o.user);
          system_s.push_back(o.system);
          rss.push_back(o.peak_rss_kib);
          break;
        }
        case 1:
          cat_s.push_back(run_cat_floor().seconds);
          break;
        case 2:
          dd_s.push_back(run_dd_floor().seconds);
          break;
        default:
          writes_s.push_back(run_writes_alone().seconds);
          break;
      }
    }
  }
  std::printf("  %-34s %9s %7s %7s %8s %8s\n", "", "median", "min", "max", "spread", "MB/s");
  print_series("reframe BENCH >file", reframe_s, facts.bytes);
  print_series("floor: cat >null, cat >2 files", cat_s, facts.bytes);
  print_series("floor: dd bs=512 of BENCH.fil", dd_s, facts.bytes);
  print_series("(dd ibs=1M obs=512: writes alone)", writes_s, facts.bytes);
  std::printf("  the 512-byte writes of BENCH.fil alone take %.2f times the cat floor\n",
              spread_of(writes_s).median / spread_of(cat_s).median);
  std::printf("  reframe CPU, median: user %.3f s, system %.3f s\n", spread_of(user_s).median,
              spread_of(system_s).median);
  std::printf("  peak RSS of each reframe run (KiB):");
  for (long k : rss)
    std::printf(" %ld", k);
  std::printf("\n");

  double reframe_median = spread_of(reframe_s).median;
  double cat_ratio = reframe_median / spread_of(cat_s).median;
  double dd_ratio = reframe_median / spread_of(dd_s).median;
  std::string size = grouped(lines) + " lines: ";
  bool good = runs_ok && fil_ok && out_ok;
  figure(size + "runs end 0, output exact", good ? "yes" : "no", "yes", good);
  figure(size + "reframe / cat floor", format("%.2f", cat_ratio), "<= 4",
         cat_ratio <= max_floor_ratio);
  figure(size + "reframe / dd floor", format("%.2f", dd_ratio), "<= 4",
         dd_ratio <= max_floor_ratio);
  result.peak_rss_kib = *std::max_element(rss.begin(), rss.end());
  figure(size + "peak RSS", grouped(result.peak_rss_kib) + " KiB", "< 4,096 KiB",
         result.peak_rss_kib < max_rss_kib);
  result.measured = true;

  if (!options.keep) {
    for (const char* f : {"/BENCH.clw", "/BENCH.fil", "/update_.bat", "/reframe.out",
                          "/reframe.err", "/cat1.out", "/cat2.out", "/dd.fil", "/obs.fil"})
      remove_file(dir + f);
    ::rmdir(dir.c_str());
  }
  return result;
}

// True when the words of `line` appear in this order in what the terminal received: the echo
// reached the screen, however the renderer chose to move over the blanks between them.
bool shown(const std::string& capture_path, const std::string& line) {
  std::ifstream in(capture_path, std::ios::binary);
  std::string received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream words(line);
  std::size_t at = 0;
  for (std::string word; words >> word;) {
    at = received.find(word, at);
    if (at == std::string::npos) return false;
    at += word.size();
  }
  return !line.empty();
}

// Calls of write in an `strace -c` summary; 0 when the summary lists none.
long long write_calls(const std::string& summary) {
  std::ifstream in(summary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;)
      w.push_back(word);
    if (w.size() >= 5 && w.back() == "write") return std::stoll(w[3]);
  }
  return 0;
}

void measure_terminal(const Options& options, const std::string& strace) {
  std::string dir = options.scratch + "/terminal";
  make_dirs(dir);
  std::printf("\nterminal: an 80 x 25 pseudo-terminal, TERM=xterm-256color, LC_ALL=C.UTF-8\n");
  SourceFacts facts = write_source(dir + "/ECHO.clw", options.echo_lines, StopAt::echoed_lines);
  write_source_without_echo(dir + "/QUIET.clw");
  const std::vector<std::string> env{"TERM=xterm-256color", "LC_ALL=C.UTF-8"};
  auto plain = [&](const std::string& name) {
    return [&options, name](const std::string&) {
      return std::vector<std::string>{options.binary, name};
    };
  };

  TerminalOutcome echo = run_on_terminal(plain("ECHO"), dir, 80, 25, env, dir + "/echo.tty");
  TerminalOutcome quiet = run_on_terminal(plain("QUIET"), dir, 80, 25, env, dir + "/quiet.tty");
  std::printf(
      "  %s lines echoed, %s bytes of text; the terminal received %s bytes in %.3f s "
      "(status %d%s); a run that echoes nothing sends %s bytes\n",
      grouped(facts.echoed_lines).c_str(), grouped(facts.echoed_text_bytes).c_str(),
      grouped(echo.bytes).c_str(), echo.run.seconds, echo.run.status,
      echo.timed_out ? ", killed after the deadline" : "", grouped(quiet.bytes).c_str());
  long long fil_size = -1;
  bool fil_ok =
      echo.run.status == 0 && holds(dir + "/ECHO.fil", facts.fil_bytes, facts.fil_hash, fil_size);
  figure("terminal: reframe runs, ECHO.fil as expected", fil_ok ? "yes" : "no", "yes", fil_ok);
  bool seen = shown(dir + "/echo.tty", facts.last_echoed);
  figure("terminal: the last echoed line is shown", seen ? "yes" : "no", "yes", seen);
  fil_ok = fil_ok && seen;
  if (echo.run.status != 0) {
    std::printf("  the terminal received, at first:\n%s\n",
                printable(read_start(dir + "/echo.tty", 600)).c_str());
  }
  double per_byte = static_cast<double>(echo.bytes) / static_cast<double>(facts.echoed_text_bytes);
  figure("terminal: bytes sent per byte of echoed text", format("%.3f", per_byte), "<= 1.1",
         fil_ok && per_byte <= max_terminal_bytes_per_byte);

  if (strace.empty()) {
    std::printf("  strace is not installed: the write calls to the terminal are not counted\n");
    figure("terminal: write calls per echoed line", "not counted", "<= 1", false);
    return;
  }
  // Only the writes that reach the terminal count (-P); the channels' own writes to ECHO.fil and
  // update_.bat are counted apart, for the record.
  auto traced = [&](const std::string& name, const std::string& summary, bool terminal_only) {
    return [&, name, summary, terminal_only](const std::string& slave) {
      std::vector<std::string> argv{strace, "-f", "-c", "-o", summary, "-e", "trace=write"};
      if (terminal_only) argv.insert(argv.end(), {"-P", slave, "-P", "/dev/tty"});
      argv.insert(argv.end(), {"--", options.binary, name});
      return argv;
    };
  };
  const std::string echo_summary = dir + "/echo.strace";
  const std::string quiet_summary = dir + "/quiet.strace";
  const std::string all_summary = dir + "/all.strace";
  TerminalOutcome a = run_on_terminal(traced("ECHO", echo_summary, true), dir, 80, 25, env,
                                      dir + "/echo-traced.tty");
  TerminalOutcome b = run_on_terminal(traced("QUIET", quiet_summary, true), dir, 80, 25, env,
                                      dir + "/quiet-traced.tty");
  TerminalOutcome c = run_on_terminal(traced("ECHO", all_summary, false), dir, 80, 25, env,
                                      dir + "/all-traced.tty");
  long long echo_writes = write_calls(echo_summary);
  long long quiet_writes = write_calls(quiet_summary);
  long long all_writes = write_calls(all_summary);
  bool traced_ok = a.run.status == 0 && b.run.status == 0 && c.run.status == 0;
  std::printf(
      "  write calls (strace -f -c -e trace=write): %s to the terminal while echoing, %s "
      "in a run that echoes nothing, %s to every descriptor while echoing%s\n",
      grouped(echo_writes).c_str(), grouped(quiet_writes).c_str(), grouped(all_writes).c_str(),
      traced_ok ? "" : " (a traced run failed)");
  double per_line =
      static_cast<double>(echo_writes - quiet_writes) / static_cast<double>(facts.echoed_lines);
  std::printf("  per echoed line: %.4f beyond the start and the end, %.4f in all\n", per_line,
              static_cast<double>(echo_writes) / static_cast<double>(facts.echoed_lines));
  figure("terminal: write calls per echoed line", format("%.4f", per_line), "<= 1",
         fil_ok && traced_ok && per_line <= max_writes_per_line);
}

Options parse(int argc, char** argv) {
  Options options;
  if (const char* tmp = std::getenv("REFRAME_BENCH_SCRATCH")) options.scratch = tmp;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--binary")
      options.binary = value();
    else if (arg == "--scratch")
      options.scratch = value();
    else if (arg == "--repetitions")
      options.repetitions = std::stoi(value());
    else if (arg == "--echo-lines")
      options.echo_lines = std::stoll(value());
    else if (arg == "--keep")
      options.keep = true;
    else if (arg == "--lines") {
      options.sizes.clear();
      std::stringstream list(value());
      for (std::string n; std::getline(list, n, ',');)
        options.sizes.push_back(std::stoll(n));
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  if (options.repetitions < 1) throw std::runtime_error("--repetitions must be 1 or more");
  return options;
}

int run(int argc, char** argv) {
  Options options = parse(argc, argv);
  if (!executable(options.binary)) {
    std::fprintf(stderr, "reframe_bench: no reframe binary at %s\n", options.binary.c_str());
    return 2;
  }
  std::string cat = find_program("cat");
  std::string dd = find_program("dd");
  std::string strace = find_program("strace");
  if (cat.empty() || dd.empty()) {
    std::fprintf(stderr, "reframe_bench: cat and dd are needed\n");
    return 2;
  }
  make_dirs(options.scratch);
  // The children run in their own folders: every path they are given is absolute.
  options.binary = absolute(options.binary);
  options.scratch = absolute(options.scratch);
  std::printf("reframe benchmark: %ld cores online; %d repetitions after a warm-up\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), options.repetitions);
  std::printf("binary %s\nscratch %s\n", options.binary.c_str(), options.scratch.c_str());
  std::printf("  figure %-37s %-16s %-14s\n", "", "measured", "target");

  std::vector<SizeResult> sizes;
  for (long long lines : options.sizes)
    sizes.push_back(measure_size(options, lines, cat, dd));
  if (sizes.size() >= 2 && sizes.front().measured && sizes.back().measured) {
    long growth = sizes.back().peak_rss_kib - sizes.front().peak_rss_kib;
    figure("peak RSS, " + grouped(options.sizes.back()) + " less " +
               grouped(options.sizes.front()) + " lines",
           (growth > 0 ? "+" : "") + grouped(growth) + " KiB", "within 512 KiB",
           std::labs(growth) <= max_rss_growth_kib);
  }
  measure_terminal(options, strace);

  int missed = 0;
  std::printf("\nsummary\n");
  for (const Figure& f : figures) {
    std::printf("  %-44s %-16s %-14s %s\n", f.name.c_str(), f.measured.c_str(), f.target.c_str(),
                f.pass ? "PASS" : "MISS");
    missed += f.pass ? 0 : 1;
  }
  std::printf("%d of %zu figures reach their targets\n", static_cast<int>(figures.size()) - missed,
              figures.size());
  return 0;
}

}  // namespace
}  // namespace reframe::bench

int main(int argc, char** argv) {
  try {
    return reframe::bench::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "reframe_bench: %s\n", e.what());
    return 2;
  }
}
