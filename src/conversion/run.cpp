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

void run_conversion(ConversionRun& run) {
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
  check_base_name(run);
  Text name = concat_text(run.base_name, t.source_extension);
  open_channel(t.input_mode, source_channel, name, default_record_length);
  tell_onlooker(run, RunEvent::opened);
  name = concat_text(run.base_name, t.converted_extension);
  open_channel(t.output_mode, converted_channel, name, default_record_length);
  tell_onlooker(run, RunEvent::opened);
  open_channel(t.output_mode, script_channel, t.script_name, default_record_length);
  tell_onlooker(run, RunEvent::opened);
  write_batch_header(run);

  skip_preamble(run);
  while (process_block(run)) {
  }
  end_run(run);
}

void end_run(ConversionRun& /*run*/) {
  close_all();
  raise_normal_end();
}

void skip_preamble(ConversionRun& run) {
  const FixedTexts& t = fixed();
  // Every line before the first FILE structure, blank ones too, shows as one dot. At the end of
  // the source current_line keeps the last line read, which the block loop then takes as a head.
  for (;;) {
    if (at_end(source_channel) != 0) break;
    run.current_line = read_line(source_channel);
    if (find_text(run.current_line, t.file_head) != 0) break;
    screen_write(t.dot);
  }
  screen_write_line(t.empty);
}

}  // namespace reframe
