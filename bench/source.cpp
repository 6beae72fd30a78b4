/*
 * Generates a repeatable Clarion source from a seeded random sequence and, line by line, works out
 * what a correct run must print and store for it. Each generated line first goes to the buffered
 * output file, where it is counted, and then to the model of the expected output, which adds to
 * the same SourceFacts object through a reference. That order matters, because the model reads the
 * current line count as the source line number. The facts are handed back only after the file has
 * been flushed and closed. The file hash at the end uses the same hash, so real output can be
 * compared with the facts.
 */
#include "source.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace reframe::bench {

// The state carries over between calls, so adding a text in pieces gives the same value as adding
// it whole. Bytes are taken as unsigned: a negative char would be sign-extended and change the
// upper bits too. The product wraps modulo 2^64.
void Hash::add(std::string_view bytes) {
  for (unsigned char byte : bytes) {
    value ^= byte;
    value *= 1099511628211ull;
  }
}

namespace {

std::runtime_error system_failure(const std::string& what, const std::string& path) {
  return std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// splitmix64: tiny, and its sequence is fixed by its definition, unlike the standard library's
// distributions, so the sources are the same bytes wherever the benchmark is built.
class Random {
 public:
  // The order of draws decides the generated bytes. Adding, removing or moving one draw changes
  // everything generated after it.
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Gives 0 to n - 1; n must be positive, since it is the divisor.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  bool percent(int p) { return below(100) < p; }
  template <std::size_t N>
  const char* pick(const std::array<const char*, N>& words) {
    return words[below(static_cast<int>(N))];
  }

 private:
  std::uint64_t state_;
};

// Buffered output of the source; every write checked.
class SourceFile {
 public:
  explicit SourceFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw system_failure("cannot create", path);
  }
  // Only releases the descriptor when an exception cuts the work short. Buffered text is not
  // written here, so a complete file needs close().
  ~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  void line(std::string_view text) {
    buffer_.append(text);
    buffer_.append("\r\n");
    // A flush happens only between lines, so the buffer can pass 1 MiB by part of a line.
    if (buffer_.size() >= (1u << 20)) flush();
  }
  void close() {
    flush();
    int fd = fd_;
    // Cleared before the call so that the destructor does not close the same number again if the
    // exception below is thrown.
    fd_ = -1;
    if (::close(fd) != 0) throw system_failure("cannot close", path_);
  }

 private:
  void flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw system_failure("cannot write", path_);
      // A write may take only part of the buffer; the next round goes on from the first byte not
      // yet written.
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }

  std::string path_;
  int fd_ = -1;
  std::string buffer_;
};

// What reframe writes for each line it is handed, following the conversion's rules on columns
// and texts, so that a benchmark run can be checked byte for byte.
class ExpectedOutput {
 public:
  explicit ExpectedOutput(SourceFacts& facts) : facts_(facts) {}

  void preamble_line() {
    // A dot that would pass column 80 starts a new row first.
    if (stream_column_ > 80) stream("\r\n");
    stream(".");
    ++stream_column_;
    ++facts_.preamble_lines;
  }
  void end_of_preamble() { stream("\r\n"); }

  // For example, "FILE,DRIVER('Clarion'),PRE(ABC),CREATE,THREAD" is echoed as
  // "FILE,PRE(ABC),CREATE". A pattern that is absent leaves the line as it is.
  void head_line(std::string line) {
    remove_first(line, ",DRIVER('Clarion')");
    remove_first(line, ",THREAD");
    echo(line);
  }

  // The order of steps counts: blanks at the end go first, then a line with "::" is dropped before
  // it can use up a label number, and only then is column 13 tested. An empty line skips both
  // tests and is echoed as a bare line end.
  void body_line(std::string line) {
    std::size_t end = line.find_last_not_of(' ');
    line.resize(end == std::string::npos ? 0 : end + 1);
    if (!line.empty() && line.find("::") != std::string::npos) {
      ++facts_.dropped;
      return;
    }
    if (!line.empty()) {
      if (line.size() < 13) throw std::logic_error("generated a body line shorter than 13");
      if (line[12] != ' ') relabel(line);
    }
    echo(line);
  }

 private:
  static void remove_first(std::string& line, std::string_view pattern) {
    std::size_t at = line.find(pattern);
    if (at != std::string::npos) line.erase(at, pattern.size());
  }

  // The new label takes exactly the room of the old one, so the columns after it stay put.
  // "CustomerNumberKey" has 17 characters and becomes "NewField_1" with seven blanks. A
  // 13-character label cuts "NewField_32767" to "NewField_3276". The first 24 columns hold nothing
  // but the label, because labels are capped at 24 and the next field starts later.
  void relabel(std::string& line) {
    std::string part = line.substr(0, 24);
    std::size_t length = part.find_last_not_of(' ') + 1;
    std::string label = "NewField_" + std::to_string(counter_) + std::string(24, ' ');
    line.replace(0, length, label.substr(0, length));
    counter_ = static_cast<std::int16_t>(counter_ + 1);  // wraps as the 16-bit counter does
    ++facts_.relabelled;
  }

  void echo(const std::string& line) {
    ++facts_.echoed_lines;
    facts_.echoed_text_bytes += static_cast<long long>(line.size());
    facts_.fil_bytes += static_cast<long long>(line.size()) + 2;
    if (!line.empty()) facts_.last_echoed = line;
    // The caller has already counted this line, so the count is its 1-based number in the source.
    if (facts_.record_echoes) facts_.echo_source_line.push_back(facts_.lines);
    fil_.add(line);
    fil_.add("\r\n");
    stream(line);
    stream("\r\n");
    facts_.fil_hash = fil_.value;
  }

  // The dots, the line ends and the echoed lines all pass through here, so the standard output
  // hash covers them in the order they are printed.
  void stream(std::string_view bytes) {
    out_.add(bytes);
    facts_.stdout_bytes += static_cast<long long>(bytes.size());
    facts_.stdout_hash = out_.value;
  }

  SourceFacts& facts_;
  std::int16_t counter_ = 1;
  int stream_column_ = 1;
  Hash fil_;
  Hash out_;
};

// distinct_label takes four letters from these words, so each needs at least four. Changing the
// list or its order changes the generated sources.
constexpr std::array file_words{"Customer", "Supplier",   "Invoice",   "Order",    "OrderLine",
                                "Product",  "Stock",      "Warehouse", "Account",  "Payment",
                                "Employee", "Department", "Branch",    "Contact",  "Address",
                                "Shipment", "Carrier",    "PriceList", "Discount", "TaxRate",
                                "Currency", "Region",     "Journal",   "Ledger",   "Budget",
                                "Project",  "Task",       "Vendor",    "Receipt",  "Category"};

constexpr std::array field_words{
    "Number", "Name",   "Code", "Date",     "Time",    "Amount",   "Total",     "Quantity",
    "Price",  "Street", "City", "Postcode", "Country", "Phone",    "Fax",       "Email",
    "Remark", "Status", "Type", "Group",    "Balance", "Limit",    "Reference", "Weight",
    "Height", "Colour", "Size", "Created",  "Changed", "Shipping", "Billing",   "Line1",
    "Line2",  "Id",     "Due",  "Paid",     "Rate",    "Unit",     "Note",      "Flag"};

constexpr std::array key_options{",NOCASE,OPT", ",DUP,NOCASE", ",PRIMARY", ",DUP", ",NOCASE"};

// For example, "Record" with column 26 is padded to 25 characters. A text of 25 or more would get
// a single blank and push the next field to the right.
std::string padded(std::string text, std::size_t column) {
  // The next field starts at `column`: pad to column - 1 characters, with one blank at least.
  if (text.size() + 1 < column)
    text.resize(column - 1, ' ');
  else
    text += ' ';
  return text;
}

std::string capped(std::string text, std::size_t limit) {
  if (text.size() > limit) text.resize(limit);
  return text;
}

// The shapes of the worked example: labels in column 1, FILE at column 22, keys and RECORD at
// column 26, fields at column 29, END lines indented 21 and 25 blanks, a blank line after each
// block. Label lengths are spread so that about a third of the body lines reach column 13.
class Generator {
 public:
  Generator(const std::string& path, long long target, StopAt stop, bool record_echoes,
            Labels labels)
      : file_(path), expected_(facts_), target_(target), stop_(stop), labels_(labels) {
    facts_.record_echoes = record_echoes;
  }

  SourceFacts run() {
    for (const char* line : {"  PROGRAM", "  MAP", "  END", ""}) {
      if (!emit(line)) return finish();
      expected_.preamble_line();
    }
    expected_.end_of_preamble();
    // The targets are tested between whole blocks, so a run for echoed lines can end some lines
    // past its target. For source_lines, block() itself returns false.
    while (block()) {
      if (stop_ == StopAt::echoed_lines && facts_.echoed_lines >= target_) break;
      if (stop_ == StopAt::blocks && facts_.blocks >= target_) break;
    }
    return finish();
  }

 private:
  SourceFacts finish() {
    file_.close();
    return facts_;
  }

  // False once the source holds `target` lines.
  bool emit(const std::string& line) {
    file_.line(line);
    ++facts_.lines;
    facts_.bytes += static_cast<long long>(line.size()) + 2;
    return !(stop_ == StopAt::source_lines && facts_.lines >= target_);
  }
  bool head(const std::string& line) {
    bool more = emit(line);
    // The model sees the line before the stop is reported, so the last line of a source cut inside
    // a block still counts in the expected output.
    expected_.head_line(line);
    return more;
  }
  // About 8 in 100 non-empty lines get one to five blanks at the end. They count in the source's
  // bytes but not in the echoed text, because body_line trims them.
  bool body(std::string line) {
    if (!line.empty() && random_.percent(8)) {
      line.append(static_cast<std::size_t>(1 + random_.below(5)), ' ');
      ++facts_.trailing_blanks;
    }
    bool more = emit(line);
    expected_.body_line(line);
    return more;
  }

  std::string prefix() {
    std::string pre;
    for (int i = 0; i < 3; ++i)
      pre += static_cast<char>('A' + random_.below(26));
    return pre;
  }

  // A whole block has five fixed lines, up to three keys and 3 to 24 fields: 8 to 32 lines. It
  // returns false as soon as the line target is reached, leaving the block unfinished.
  bool block() {
    ++facts_.blocks;
    std::string file_word = random_.pick(file_words);
    // Labels hold no blank and stay under 20 characters before the pad to column 22, so the
    // script's label is the same whether it is taken up to the first blank or as the first 20
    // columns less trailing blanks.
    std::string label =
        capped(file_word + (random_.percent(30) ? std::to_string(random_.below(100)) : ""), 20);
    // The word label is drawn even when it is replaced here, so both label modes use the same
    // random sequence and the rest of each block is alike. Block 100 takes the number 63 and so
    // repeats the label of block 63.
    if (labels_ == Labels::distinct) {
      long long number =
          facts_.blocks % 100 == 0 && facts_.blocks > 37 ? facts_.blocks - 37 : facts_.blocks;
      label = distinct_label(number);
    }
    std::string pre = prefix();
    std::string head_line = padded(label, 22) + "FILE,DRIVER('Clarion'),PRE(" + pre + ")";
    if (random_.percent(70)) head_line += ",CREATE";
    if (random_.percent(20)) head_line += ",RECLAIM";
    if (random_.percent(85)) head_line += ",THREAD";
    if (!head(head_line)) return false;

    int keys = random_.below(4);
    for (int k = 0; k < keys; ++k) {
      std::string field = random_.pick(field_words);
      std::string key_label =
          capped((random_.percent(70) ? file_word : std::string()) + field + "Key", 24);
      std::string line =
          padded(key_label, 26) + "KEY(" + pre + ":" + field + ")" + random_.pick(key_options);
      if (!body(line)) return false;
    }
    if (!body(padded("Record", 26) + "RECORD,PRE()")) return false;

    int fields = 3 + random_.below(22);
    for (int f = 0; f < fields; ++f) {
      if (!body(field_line())) return false;
    }
    if (!body(std::string(25, ' ') + "END")) return false;
    if (!body(std::string(21, ' ') + "END")) return false;
    return body("");
  }

  // Four letters of a word, then the number in four base-36 digits: eight characters that no
  // other number gives.
  static std::string distinct_label(long long number) {
    std::string label =
        std::string(file_words[static_cast<std::size_t>(number) % file_words.size()]).substr(0, 4);
    std::string digits;
    for (int i = 0; i < 4; ++i, number /= 36)
      digits.insert(digits.begin(), "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[number % 36]);
    return label + digits;
  }

  std::string field_line() {
    std::string label = random_.pick(field_words);
    int more_words = random_.below(100) < 55 ? 1 + random_.below(2) : 0;
    for (int w = 0; w < more_words; ++w)
      label += random_.pick(field_words);
    if (random_.percent(2)) label += std::string("::Old");
    // The cap can cut into the "::Old" just added. "ReferenceQuantityAmount" has 23 characters and
    // keeps only one colon, so body_line relabels that line instead of dropping it.
    label = capped(label, 24);
    std::string type;
    switch (random_.below(10)) {
      case 0:
        type = "LONG";
        break;
      case 1:
        type = "SHORT";
        break;
      case 2:
        type = "BYTE";
        break;
      case 3:
        type = "REAL";
        break;
      case 4:
        type = "DATE";
        break;
      case 5:
        type = "TIME";
        break;
      case 6:
        type = "DECIMAL(" + std::to_string(5 + random_.below(10)) + "," +
               std::to_string(random_.below(4)) + ")";
        break;
      case 7:
        type = "CSTRING(" + std::to_string(2 + random_.below(100)) + ")";
        break;
      // Two of the ten draws, 8 and 9, land here, so STRING is twice as likely as each other type.
      default:
        type = "STRING(" + std::to_string(1 + random_.below(80)) + ")";
        break;
    }
    return padded(label, 29) + type;
  }

  SourceFacts facts_;
  SourceFile file_;
  ExpectedOutput expected_;
  Random random_{0x5EEDF11E2024ull};
  long long target_;
  StopAt stop_;
  Labels labels_;
};

}  // namespace

SourceFacts write_source(const std::string& path, long long target, StopAt stop, bool record_echoes,
                         Labels labels) {
  return Generator(path, target, stop, record_echoes, labels).run();
}

// Only the four preamble lines reach the model, so the expected standard output is four dots and
// CR LF, six bytes, and the counts of echoed lines and blocks stay at zero.
SourceFacts write_source_without_echo(const std::string& path) {
  SourceFacts facts;
  ExpectedOutput expected(facts);
  SourceFile file(path);
  const std::vector<std::string> lines{"  PROGRAM",
                                       "  MAP",
                                       "  END",
                                       "",
                                       "Archive              FILE,DRIVER('ASCII'),PRE(ARC)",
                                       "Record                   RECORD,PRE()",
                                       "Text                        STRING(80)",
                                       "                         END",
                                       "                     END",
                                       ""};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    file.line(lines[i]);
    ++facts.lines;
    facts.bytes += static_cast<long long>(lines[i].size()) + 2;
    if (i < 4) expected.preamble_line();
  }
  expected.end_of_preamble();
  file.close();
  return facts;
}

// The hash runs on across reads, so it does not depend on how the file is split into chunks. An
// empty file gives size 0 and the hash's starting value, which is also what the facts hold when
// nothing is echoed.
std::uint64_t hash_file(const std::string& path, long long& size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw system_failure("cannot open", path);
  Hash hash;
  size = 0;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      throw system_failure("cannot read", path);
    }
    if (n == 0) break;
    hash.add(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    size += n;
  }
  ::close(fd);
  return hash.value;
}

}  // namespace reframe::bench
