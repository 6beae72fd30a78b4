/*
 * Runs one generated source through the binary under several limits on output room, twice per
 * case: as it is, then with REFRAME_NO_RESERVE=1 in the environment. measure_full_disk writes the
 * source once and passes a case to run_limited or run_on_tmpfs, which first unlink the BENCH.fil
 * and update_.bat of an earlier run. After the run look_at turns the files left behind and the
 * captured echo into a Stop. The two Stops of a case are compared, and the result becomes its
 * figure.
 */
#include "disk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "figures.h"
#include "source.h"
#include "spawn.h"

namespace reframe::bench {
namespace {

// The two tmpfs cases differ in what uses up the room: with standard output inside, the captured
// echo competes with BENCH.fil and update_.bat for the same bytes; outside, it goes to the case's
// own folder.
enum class Where { file_size_limit, tmpfs_stdout_inside, tmpfs_stdout_outside };

struct Case {
  std::string name;
  Where where;
  long long bytes;  // the limit, or the tmpfs room left beside the source
};

// What a stopped run left behind, as a user would look at it.
struct Stop {
  // The -1 sizes stay when an output does not exist, which keeps a missing file apart from an
  // empty one in the comparison.
  int status = -1;
  long long fil_bytes = -1;
  std::uint64_t fil_hash = 0;
  long long bat_bytes = -1;
  std::uint64_t bat_hash = 0;
  long long echoed = 0;       // whole lines of the echo on standard output
  bool cut_mid_line = false;  // standard output ends inside a line
  long long stop_line = 0;    // the source line of the last echoed line
  std::string report;         // the error line on standard output, if any
  std::string failure;        // why the run could not be made
};

// stop_line is left out because it follows from echoed: both runs of a case share the same facts,
// so equal counts give equal source lines.
bool operator==(const Stop& a, const Stop& b) {
  return a.status == b.status && a.fil_bytes == b.fil_bytes && a.fil_hash == b.fil_hash &&
         a.bat_bytes == b.bat_bytes && a.bat_hash == b.bat_hash && a.echoed == b.echoed &&
         a.cut_mid_line == b.cut_mid_line && a.report == b.report && a.failure == b.failure;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Makes one level only, so the parent must exist; a folder that is already there is accepted,
// which lets a kept scratch folder be used again.
void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
    throw std::runtime_error("cannot make " + path + ": " + std::strerror(errno));
}

// Reads the outputs in `dir` and the captured standard output.
Stop look_at(const std::string& dir, const std::string& out, int status, const SourceFacts& facts) {
  Stop stop;
  stop.status = status;
  struct stat st {};
  // The stat keeps hash_file away from a missing output, whose size then stays -1.
  if (::stat((dir + "/BENCH.fil").c_str(), &st) == 0)
    stop.fil_hash = hash_file(dir + "/BENCH.fil", stop.fil_bytes);
  if (::stat((dir + "/update_.bat").c_str(), &st) == 0)
    stop.bat_hash = hash_file(dir + "/update_.bat", stop.bat_bytes);

  std::string text = read_file(out);
  std::vector<std::string> lines;
  std::size_t at = 0;
  // Only a complete "\r\n" ends a line. For "ab\r\ncd" the loop stores "ab" and leaves `at` at 4
  // of 6 bytes, so the rest counts as a cut line; a lone "\r" at the end does too.
  for (std::size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
    lines.push_back(text.substr(at, end - at));
  stop.cut_mid_line = at < text.size();
  // The report follows the echo after an empty line of its own.
  if (!lines.empty() && lines.back().find(" in module ") != std::string::npos) {
    stop.report = lines.back();
    lines.pop_back();
    // Just one empty line goes, so a blank line echoed right before it still counts. Dots, two
    // echoed lines, an empty line and the report leave three lines here, and echoed becomes 2.
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
  }
  // The first line is the row of dots of the preamble.
  stop.echoed = lines.empty() ? 0 : static_cast<long long>(lines.size()) - 1;
  // The table is indexed from 0, so the third echoed line is entry 2. With nothing echoed, or more
  // lines than the table holds, stop_line stays 0.
  if (stop.echoed > 0 && stop.echoed <= static_cast<long long>(facts.echo_source_line.size()))
    stop.stop_line = facts.echo_source_line[static_cast<std::size_t>(stop.echoed - 1)];
  return stop;
}

// Under a file-size limit; standard output goes through a pipe, which the limit does not touch.
Stop run_limited(const DiskSetup& setup, const std::string& source, const std::string& dir,
                 long long limit, const std::vector<std::string>& env, const SourceFacts& facts) {
  make_dir(dir);
  // The old link has to go because link() refuses an existing name, and old outputs would be taken
  // for what this run left.
  for (const char* f : {"/BENCH.clw", "/BENCH.fil", "/update_.bat"})
    ::unlink((dir + f).c_str());
  // A hard link spares a copy of the source per case; it works because the case folder lies beside
  // the source on one file system.
  if (::link(source.c_str(), (dir + "/BENCH.clw").c_str()) != 0)
    throw std::runtime_error("cannot link the source into " + dir);
  Streams streams;
  streams.out = dir + "/reframe.out";
  streams.out_through_pipe = true;
  streams.file_size_limit = limit;
  streams.env = env;
  Outcome o = run_detached({setup.binary, "BENCH"}, dir, streams);
  return look_at(dir, streams.out, o.status, facts);
}

// The script that runs inside a mount namespace of its own: a tmpfs that holds the source and
// has `room` bytes beside it, the outputs copied out once the run has ended.
const char* const tmpfs_script =
    "mnt=$1; src=$2; out=$3; bin=$4; inside=$5; size=$6\n"
    "mount -t tmpfs -o size=$size tmpfs \"$mnt\" || exit 99\n"
    "cp \"$src\" \"$mnt/BENCH.clw\" || exit 98\n"
    "cd \"$mnt\" || exit 98\n"
    "if [ \"$inside\" = 1 ]; then so=\"$mnt/reframe.out\"; else so=\"$out/reframe.out\"; fi\n"
    "\"$bin\" BENCH </dev/null >\"$so\" 2>/dev/null\n"
    "echo $? >\"$out/status\"\n"
    "for f in BENCH.fil update_.bat; do [ -e \"$f\" ] && cp \"$f\" \"$out/\"; done\n"
    "if [ \"$inside\" = 1 ]; then cp reframe.out \"$out/\"; fi\n"
    "cd / && umount \"$mnt\"\n"
    "exit 0\n";

// The mount lives in a private mount namespace, so it does not spread to the caller's and
// disappears with the script. The script's own exit status tells only whether the set-up worked;
// the status of the binary comes back through the file "status".
Stop run_on_tmpfs(const DiskSetup& setup, const std::string& source, const std::string& dir,
                  long long room, bool inside, const std::vector<std::string>& env,
                  const SourceFacts& facts) {
  make_dir(dir);
  const std::string mnt = setup.scratch + "/disk/mnt";
  make_dir(mnt);
  for (const char* f : {"/BENCH.fil", "/update_.bat", "/reframe.out", "/status"})
    ::unlink((dir + f).c_str());
  // The source is rounded up to whole 4,096-byte pages, since tmpfs stores pages, and the room
  // comes on top. A source of 10,000 bytes takes 12,288, and with 1 MiB of room the size is
  // 1,060,864.
  long long size = (facts.bytes + 4095) / 4096 * 4096 + room;
  Streams streams;
  streams.env = env;
  // With sh -c the first word after the script becomes $0, so "sh" fills that place and mnt to
  // size arrive as $1 to $6.
  Outcome o = run_detached(
      {setup.unshare, "-m", "--propagation", "private", setup.shell, "-c", tmpfs_script, "sh", mnt,
       source, dir, setup.binary, inside ? "1" : "0", std::to_string(size)},
      dir, streams);
  if (o.status != 0) {
    Stop stop;
    stop.failure = o.status == 99 ? "no tmpfs can be mounted here (root and unshare -m needed)"
                                  : "the tmpfs run failed, status " + std::to_string(o.status);
    return stop;
  }
  // Stays -1 when the status file cannot be read.
  int status = -1;
  std::ifstream(dir + "/status") >> status;
  return look_at(dir, dir + "/reframe.out", status, facts);
}

void print_row(const std::string& name, const char* run, const Stop& s) {
  if (!s.failure.empty()) {
    std::printf("  %-30s %-9s %s\n", name.c_str(), run, s.failure.c_str());
    return;
  }
  std::printf("  %-30s %-9s %6d %11s %9s %9s%s %9s  %s\n", name.c_str(), run, s.status,
              grouped(s.fil_bytes).c_str(), grouped(s.bat_bytes).c_str(), grouped(s.echoed).c_str(),
              s.cut_mid_line ? "+" : " ", grouped(s.stop_line).c_str(),
              s.report.empty() ? "(no report on standard output)" : s.report.c_str());
}

}  // namespace

void measure_full_disk(const DiskSetup& setup) {
  const std::string dir = setup.scratch + "/disk";
  make_dir(dir);
  const std::string source = dir + "/BENCH.clw";
  SourceFacts facts = write_source(source, setup.lines, StopAt::source_lines, true);
  std::printf(
      "\nfull disk and file-size limit: a source of %s lines, %s bytes (BENCH.fil %s bytes when "
      "whole); each case run as it is and with every reservation refused "
      "(REFRAME_NO_RESERVE=1)\n",
      grouped(facts.lines).c_str(), grouped(facts.bytes).c_str(), grouped(facts.fil_bytes).c_str());
  std::printf("  %-30s %-9s %6s %11s %9s %10s %9s  %s\n", "case", "run", "status", "BENCH.fil",
              "update_", "echoed", "at line", "report");

  // 64 KiB is 128 whole blocks of 512 bytes, while 1,000,037 leaves 101 bytes over and 3 MiB + 700
  // leaves 188, so the limits fall both on and inside a block.
  const std::vector<Case> cases{
      {"ulimit -f 64 KiB", Where::file_size_limit, 64 * 1024},
      {"ulimit -f 1,000,037 bytes", Where::file_size_limit, 1'000'037},
      {"ulimit -f 3 MiB + 700", Where::file_size_limit, 3 * 1024 * 1024 + 700},
      {"tmpfs +1 MiB, stdout outside", Where::tmpfs_stdout_outside, 1 << 20},
      {"tmpfs +3 MiB, stdout outside", Where::tmpfs_stdout_outside, 3 << 20},
      {"tmpfs +1 MiB, stdout inside", Where::tmpfs_stdout_inside, 1 << 20},
      {"tmpfs +3 MiB, stdout inside", Where::tmpfs_stdout_inside, 3 << 20},
  };
  int index = 0;
  for (const Case& c : cases) {
    // Counted before the tmpfs check, so a skipped case does not shift the folder numbers of the
    // later ones.
    ++index;
    bool tmpfs = c.where != Where::file_size_limit;
    if (tmpfs && setup.unshare.empty()) {
      std::printf("  %-30s unshare(1) is missing: not measured\n", c.name.c_str());
      continue;
    }
    Stop runs[2];
    for (int refused = 0; refused < 2; ++refused) {
      std::vector<std::string> env;
      if (refused) env.push_back("REFRAME_NO_RESERVE=1");
      std::string run_dir =
          dir + "/case-" + std::to_string(index) + (refused ? "-refused" : "-plain");
      runs[refused] = tmpfs ? run_on_tmpfs(setup, source, run_dir, c.bytes,
                                           c.where == Where::tmpfs_stdout_inside, env, facts)
                            : run_limited(setup, source, run_dir, c.bytes, env, facts);
      print_row(c.name, refused ? "refused" : "as is", runs[refused]);
    }
    // A failure in the first run means there is nothing to compare. If only the second fails, the
    // failure texts differ and the case shows as DIFFERS.
    if (!runs[0].failure.empty()) continue;
    bool same = runs[0] == runs[1];
    // Chooses the wording only; whether the figure passes depends on `same` alone.
    bool stopped = runs[0].status == 255 && !runs[0].report.empty();
    figure("full disk: " + c.name + ", as refused",
           same ? (stopped ? "same" : "same, no report") : "DIFFERS", "same", same);
  }
  std::printf(
      "  (echoed: whole lines of the echo on standard output, + when it ends inside a line; at "
      "line: the source line of the last of them)\n");
  if (!setup.keep) {
    std::string ignored;
    run_captured({"/bin/rm", "-rf", dir}, ignored);
  }
}

}  // namespace reframe::bench
