// Generated Clarion sources for the benchmark, and what reframe must make of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace reframe::bench {

/// FNV-1a, 64 bits: enough to tell whether an output holds exactly the expected bytes.
struct Hash {
  std::uint64_t value = 14695981039346656037ull;
  void add(std::string_view bytes);
};

/// What a generated source holds and what a correct run writes for it.
struct SourceFacts {
  long long lines = 0;
  long long bytes = 0;
  long long blocks = 0;
  long long preamble_lines = 0;
  long long relabelled = 0;         // body lines that get a NewField_ label
  long long dropped = 0;            // body lines holding "::"
  long long trailing_blanks = 0;    // body lines that end in blanks
  long long echoed_lines = 0;       // lines written to NAME.fil, and to the screen first
  long long echoed_text_bytes = 0;  // their bytes, line ends not counted
  long long fil_bytes = 0;          // NAME.fil: each echoed line with CR LF
  std::uint64_t fil_hash = Hash{}.value;
  long long stdout_bytes = 0;  // redirected standard output: the dots, CR LF, the echoed lines
  std::uint64_t stdout_hash = Hash{}.value;
  std::string last_echoed;     // the last non-empty line written, to look for on a terminal
  bool record_echoes = false;  // fill echo_source_line
  std::vector<long long> echo_source_line;  // the source line of each echoed line, 1-based
};

enum class StopAt {
  source_lines,  // exactly `target` lines, even inside a block
  echoed_lines,  // whole blocks until `target` lines are echoed
  blocks,        // exactly `target` whole blocks
};

enum class Labels {
  words,     // a word and at times a number: names repeat, as in a real source
  distinct,  // each block's label its own in its first eight characters, but one in a hundred
             // that takes the label of a block before it: DOS data files rarely shared
};

/// Writes a source with a fixed seed: the same bytes on every run and every machine. With
/// `record_echoes` the facts tell which source line each echoed line comes from.
SourceFacts write_source(const std::string& path, long long target, StopAt stop,
                         bool record_echoes = false, Labels labels = Labels::words);

/// The same preamble, then a FILE structure of another driver: the run ends at once and echoes
/// nothing, so it shows what the start and the end of a run cost on their own.
SourceFacts write_source_without_echo(const std::string& path);

/// The size and hash of a file's bytes; throws when it cannot be read.
std::uint64_t hash_file(const std::string& path, long long& size);

}  // namespace reframe::bench
