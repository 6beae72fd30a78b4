// update_.bat: a header, then three lines for every converted file. The script is run later by a
// DOS command interpreter, which has no quoting, so the label from the source and the base name
// go into it unquoted; a value that would let the script do something else is refused instead.
#include <string_view>

#include "conversion/conversion.h"
#include "conversion/fixed_texts.h"
#include "errors/raise.h"
#include "files/channel.h"

namespace reframe {

namespace {

// Control bytes (a line feed starts a command of its own, Ctrl-Z cuts the script short, escape
// reaches the screen) and the interpreter's redirection, pipe, chaining and variable signs.
// Blanks and tabs pass: labels that hold them are common and only split the entry's words.
bool fits_the_script(std::string_view value) {
  for (unsigned char c : value) {
    if (c < 0x20 && c != '\t') return false;
    if (c == '&' || c == '|' || c == '<' || c == '>' || c == '%') return false;
  }
  return true;
}

// Raises "Bad file name" at the caller's own place when the value cannot go into the script.
void refuse_unfit(const Text& value, const Where& where = Where::current()) {
  ServiceCall call(where);
  if (!fits_the_script(value.view())) raise_error(err::bad_file_name);
}

}  // namespace

void write_batch_header(ConversionRun& /*run*/) {
  write_line(script_channel, fixed().echo_off);
}

void write_batch_entry(ConversionRun& run) {
  const FixedTexts& t = fixed();
  // Both checks come before the first byte, so a refused entry leaves no part of itself behind.
  refuse_unfit(run.file_label);
  refuse_unfit(run.base_name);

  write_text(script_channel, t.echo_processing);
  write_text(script_channel, run.file_label);
  write_line(script_channel, t.please_wait);

  write_text(script_channel, t.if_exist);
  write_text(script_channel, run.file_label);
  write_text(script_channel, t.dat_cfil);
  write_text(script_channel, run.base_name);
  write_text(script_channel, t.fil_blank);
  write_text(script_channel, run.file_label);
  write_line(script_channel, t.verbose);

  write_text(script_channel, t.if_not_exist);
  write_text(script_channel, run.file_label);
  write_text(script_channel, t.dat_cfil);
  write_text(script_channel, run.base_name);
  write_text(script_channel, t.fil_blank);
  write_text(script_channel, run.file_label);
  write_line(script_channel, t.import_verbose);
}

}  // namespace reframe
