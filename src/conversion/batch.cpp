// update_.bat: a header, then three lines for every converted file. The script is run later by a
// DOS command interpreter, which has no quoting, so the label from the source and the base name
// go into it unquoted; a value that would let the script do something else is refused instead.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "conversion/conversion.h"
#include "conversion/fixed_texts.h"
#include "errors/raise.h"
#include "files/channel.h"

namespace reframe {

namespace {

// Control bytes (a line feed starts a command of its own, Ctrl-Z cuts the script short, escape
// reaches the screen) and the interpreter's redirection, pipe, chaining and variable signs.
// Blanks and tabs pass: a label holds none, and a base name may.
bool fits_the_script(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 && c != '\t') return false;
    if (c == '&' || c == '|' || c == '<' || c == '>' || c == '%') return false;
  }
  return true;
}

// A label is one word of each entry line, so it must be there and must not hold the bytes that
// split a command line as a blank does: each of them would hand cfil a word that names nothing.
bool fits_as_label(std::string_view label) {
  if (label.empty() || !fits_the_script(label)) return false;
  return label.find_first_of(",;=\"") == std::string_view::npos;
}

// Raises "Bad file name" at the caller's own place when a value cannot go into the script.
void refuse_unless(bool fits, const Where& where = Where::current()) {
  ServiceCall call(where);
  if (!fits) raise_error(err::bad_file_name);
}

// The base name as the interpreter reads a path: "/" there starts a switch, so every one of them
// is written as "\"; the name the files were opened by stays as it is.
Text in_dos_form(const Text& name, const Where& where = Where::current()) {
  ServiceCall call(where);
  if (name.view().find('/') == std::string_view::npos) return name;
  std::string bytes(name.view());
  std::replace(bytes.begin(), bytes.end(), '/', '\\');
  return Text::adopt(std::move(bytes));
}

}  // namespace

void write_batch_header(ConversionRun& /*run*/) {
  write_line(script_channel, fixed().echo_off);
}

void write_batch_entry(ConversionRun& run) {
  const FixedTexts& t = fixed();
  // Both checks come before the first byte, so a refused entry leaves no part of itself behind.
  refuse_unless(fits_as_label(run.file_label.view()));
  refuse_unless(fits_the_script(run.base_name.view()));
  Text base_name = in_dos_form(run.base_name);

  write_text(script_channel, t.echo_processing);
  write_text(script_channel, run.file_label);
  write_line(script_channel, t.please_wait);

  write_text(script_channel, t.if_exist);
  write_text(script_channel, run.file_label);
  write_text(script_channel, t.dat_cfil);
  write_text(script_channel, base_name);
  write_text(script_channel, t.fil_blank);
  write_text(script_channel, run.file_label);
  write_line(script_channel, t.verbose);

  write_text(script_channel, t.if_not_exist);
  write_text(script_channel, run.file_label);
  write_text(script_channel, t.dat_cfil);
  write_text(script_channel, base_name);
  write_text(script_channel, t.fil_blank);
  write_text(script_channel, run.file_label);
  write_line(script_channel, t.import_verbose);
}

}  // namespace reframe
