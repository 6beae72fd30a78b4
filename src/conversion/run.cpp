// The run as a whole: the base name, the three channels, the preamble, then one block after the
// other until a block says the run is over.
#include "console/console.h"
#include "conversion/conversion.h"
#include "conversion/fixed_texts.h"
#include "errors/raise.h"
#include "files/channel.h"

namespace reframe {

const FixedTexts& fixed() {
  static const FixedTexts texts;
  return texts;
}

namespace {

// The conversion up to its stop, with `opening` set to each channel while it is opened.
void convert(ConversionRun& run, Telling& tell, Int16& opening) {
  const FixedTexts& t = fixed();
  run.field_counter.next = 1;
  clear_screen();

  // A tail given on the command line wins; the prompt is shown only without one.
  Text tail = command_tail();
  if (text_length(tail) != 0) {
    run.base_name = tail;
  } else {
    run.base_name = prompt_line(t.prompt);
  }

  // A base name that the script cannot carry is refused with the name's other checks, before any
  // file is opened. Then the source: when it cannot be opened, neither output has been touched.
  check_base_name(run, tell);
  Text name = concat_text(run.base_name, t.source_extension);
  opening = source_channel;
  open_channel(t.input_mode, source_channel, name, default_record_length);
  if (tell.onlooker) tell.onlooker->opened(source_channel);
  opening = converted_channel;
  name = concat_text(run.base_name, t.converted_extension);
  open_channel(t.output_mode, converted_channel, name, default_record_length);
  if (tell.onlooker) tell.onlooker->opened(converted_channel);
  opening = script_channel;
  open_channel(t.output_mode, script_channel, t.script_name, default_record_length);
  if (tell.onlooker) tell.onlooker->opened(script_channel);
  opening = 0;
  write_batch_header(run);

  bool head_missing = !skip_preamble(run);
  while (process_block(run, tell, head_missing))
    head_missing = false;
}

}  // namespace

void run_conversion(ConversionRun& run, Telling& tell) {
  Int16 opening = 0;
  if (tell.onlooker == nullptr) return convert(run, tell, opening);
  // An error whose facts were not told where it was raised is told with what is known here.
  try {
    convert(run, tell, opening);
  } catch (const ProgramEnd& end) {
    if (end.kind == EndKind::error) {
      RunStop stop = error_stop(pending_error().number, lines_read(source_channel));
      stop.unopened = opening;
      tell.stop(stop);
    }
    throw;
  }
}

void end_run(ConversionRun& /*run*/) {
  close_all();
  raise_normal_end();
}

bool skip_preamble(ConversionRun& run) {
  const FixedTexts& t = fixed();
  // Every line before the first FILE structure, blank ones too, shows as one dot. At the end of
  // the source current_line keeps the last line read, which the block loop then takes as a head.
  bool found = false;
  for (;;) {
    if (at_end(source_channel) != 0) break;
    run.current_line = read_line(source_channel);
    if ((found = find_text(run.current_line, t.file_head) != 0)) break;
    screen_write(t.dot);
  }
  screen_write_line(t.empty);
  return found;
}

}  // namespace reframe
