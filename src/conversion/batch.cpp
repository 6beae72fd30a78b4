// update_.bat: a header, then three lines for every converted file. The script is run later by a
// DOS command interpreter, which has no quoting, so the label from the source and the base name
// go into it unquoted; a value that would let the script do something else is refused instead.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "conversion/conversion.h"
#include "conversion/fixed_texts.h"
#include "errors/raise.h"
#include "files/channel.h"

namespace reframe {

namespace {

// The bytes that no value in the script may hold, one bit each in two masks, those below 64 and
// those from 64 to 127: control bytes but the tab, the redirection, pipe, chaining and variable
// signs, and "^", the interpreter's escape, which takes the byte after it as it is and is itself
// dropped.
struct Refused {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
};
constexpr std::uint64_t bit(char c) {
  return 1ull << (static_cast<unsigned char>(c) % 64);
}
constexpr Refused script_bytes{0xFFFFFDFFull | bit('%') | bit('&') | bit('<') | bit('>'),
                               bit('|') | bit('^')};
// A label is one word of each entry line: the bytes that split a command line as a blank does
// are refused too, and "/", which starts a switch. It is a name and no more: "!" is a variable's
// sign where delayed expansion is on, "\" makes it a path (another host's share, a folder
// outside the script's), a parenthesis opens or closes a block of "if", and "*" and "?" make
// "if exist" match other files.
constexpr Refused label_bytes{script_bytes.low | bit(',') | bit(';') | bit('=') | bit('"') |
                                  bit('/') | bit('!') | bit('(') | bit(')') | bit('*') | bit('?'),
                              script_bytes.high | bit('\\')};
// The base name stands in the middle of cfil's command line: a blank or a tab in it would hand
// cfil two words, and "!" and the parentheses are read as more than a name (delayed expansion, a
// block). Its "/" is written as "\" instead (in_dos_form).
constexpr Refused base_name_bytes{
    script_bytes.low | bit(' ') | bit('\t') | bit('!') | bit('(') | bit(')'), script_bytes.high};

std::size_t refused_in_script(std::string_view value, Refused refused) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto c = static_cast<unsigned char>(value[i]);
    std::uint64_t mask = c < 64 ? refused.low : c < 128 ? refused.high : 0;
    if (((mask >> (c % 64)) & 1) != 0) return i;
  }
  return std::string_view::npos;
}

// Raises "Bad file name" at the caller's own place when a value cannot go into the script.
void refuse_unless(bool fits, Where where = Where::current()) {
  ServiceCall call(where);
  if (!fits) raise_error(err::bad_file_name);
}

// The base name as the interpreter reads a path: "/" there starts a switch, so every one of them
// is written as "\"; the name the files were opened by stays as it is.
Text in_dos_form(const Text& name, Where where = Where::current()) {
  ServiceCall call(where);
  if (name.view().find('/') == std::string_view::npos) return name;
  std::string bytes(name.view());
  std::replace(bytes.begin(), bytes.end(), '/', '\\');
  return Text::adopt(std::move(bytes));
}

Refusal refusal_of(RefusalKind kind, std::size_t at = 0) {
  Refusal refusal;
  refusal.kind = kind;
  refusal.at = at;
  return refusal;
}

}  // namespace

std::size_t refused_in_label(std::string_view label) {
  return refused_in_script(label, label_bytes);
}

std::string_view device_in_label(std::string_view label) {
  static constexpr std::string_view devices[] = {
      "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
      "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  // After a colon comes what DOS takes for the file's name when what stands before it is a drive
  // ("A:NUL"); every part is judged, so that no label is a device under either reading.
  for (std::size_t start = 0; start <= label.size();) {
    std::size_t end = std::min(label.find(':', start), label.size());
    std::string_view part = label.substr(start, end - start);
    part = part.substr(0, part.find('.'));
    start = end + 1;
    for (std::string_view device : devices) {
      if (part.size() == device.size() &&
          std::equal(part.begin(), part.end(), device.begin(), [](char a, char b) {
            return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
          })) {
        return device;
      }
    }
  }
  return {};
}

std::size_t longest_entry_line(std::size_t label_length, std::size_t base_name_length) {
  const FixedTexts& t = fixed();
  return t.if_not_exist.view().size() + label_length + t.dat_cfil.view().size() + base_name_length +
         t.fil_blank.view().size() + label_length + t.import_verbose.view().size();
}

std::size_t refused_in_base_name(std::string_view name) {
  return refused_in_script(name, base_name_bytes);
}

void check_base_name(const ConversionRun& run, Telling& tell) {
  std::size_t at = refused_in_base_name(run.base_name.view());
  if (at != std::string_view::npos) {
    RunStop stop = error_stop(err::bad_file_name, 0);
    stop.refusal = refusal_of(RefusalKind::base_name_byte, at);
    stop.refused = run.base_name;
    tell.stop(stop);
  }
  refuse_unless(at == std::string_view::npos);
}

void write_batch_header(ConversionRun& /*run*/) {
  write_line(script_channel, fixed().echo_off);
}

Refusal refusal_of_entry(std::string_view label, std::string_view base_name) {
  if (label.empty()) return refusal_of(RefusalKind::no_label);
  if (std::size_t at = refused_in_label(label); at != std::string_view::npos) {
    return refusal_of(RefusalKind::label_byte, at);
  }
  if (std::string_view device = device_in_label(label); !device.empty()) {
    Refusal refusal = refusal_of(RefusalKind::device);
    refusal.device = device;
    return refusal;
  }
  if (std::size_t at = refused_in_base_name(base_name); at != std::string_view::npos) {
    return refusal_of(RefusalKind::base_name_byte, at);
  }
  if (std::size_t longest = longest_entry_line(label.size(), base_name.size());
      longest > longest_script_line) {
    Refusal refusal = refusal_of(RefusalKind::line_too_long);
    refusal.longest_line = longest;
    return refusal;
  }
  return {};
}

namespace {

// One of an entry's two cfil lines: the test, then "LABEL.dat cfil BASE.fil LABEL", then the
// switches.
[[gnu::always_inline]] inline void write_cfil_line(const FixedTexts& t, const Text& test,
                                                   const Text& label, const Text& base_name,
                                                   const Text& switches) {
  write_text(script_channel, test);
  write_text(script_channel, label);
  write_text(script_channel, t.dat_cfil);
  write_text(script_channel, base_name);
  write_text(script_channel, t.fil_blank);
  write_text(script_channel, label);
  write_line(script_channel, switches);
}

}  // namespace

void write_batch_entry(ConversionRun& run, Telling& tell) {
  const FixedTexts& t = fixed();
  // Every check comes before the first byte, so a refused entry leaves no part of itself behind.
  Refusal refusal = refusal_of_entry(run.file_label.view(), run.base_name.view());
  if (refusal.kind != RefusalKind::none) {
    RunStop stop = error_stop(err::bad_file_name, lines_read(source_channel));
    stop.refusal = refusal;
    stop.refused = refusal.kind == RefusalKind::base_name_byte ? run.base_name : run.file_label;
    tell.stop(stop);
  }
  refuse_unless(refusal.kind == RefusalKind::none);
  Text base_name = in_dos_form(run.base_name);

  write_text(script_channel, t.echo_processing);
  write_text(script_channel, run.file_label);
  write_line(script_channel, t.please_wait);

  write_cfil_line(t, t.if_exist, run.file_label, base_name, t.verbose);
  write_cfil_line(t, t.if_not_exist, run.file_label, base_name, t.import_verbose);
}

}  // namespace reframe
