// Numbered sequential text channels: the source is read through one, NAME.fil and update_.bat
// are written through two more. Every failure raises its numbered run-time error.
#pragma once

#include "text/text.h"

namespace reframe {

/// Opens `name` on `channel` for input ("i") or output ("o"); only the first letter counts, in
/// either case. `record_length` -1 is the default. A regular file that another channel has (and
/// one of the two writes it), that standard output or standard error is on, or that another
/// program holds locked, is refused with error 70. An open that fails, for whatever reason,
/// releases every output channel open then with its file as it was found, never cut.
void open_channel(const Text& mode_text, Int16 channel, const Text& name, Int16 record_length,
                  Where where = Where::current());
/// How an input channel's lines end. `crlf`: a CR ends a line, with an LF right after it; any
/// other LF is part of the line. `lf`: a bare LF ends a line as well.
enum class LineEnds { crlf, lf };

/// The line ends of the input channel: `lf` when the bytes of its first read (at most 512) hold
/// an LF and no CR. Makes that read when no line has been read yet.
LineEnds line_ends(Int16 channel, Where where = Where::current());
/// -1 when no further line can be read from the input channel, 0 otherwise.
Int16 at_end(Int16 channel, Where where = Where::current());
/// The next line of the input channel, without its line end.
Text read_line(Int16 channel, Where where = Where::current());
/// Writes the text to the output channel with no line end.
void write_text(Int16 channel, const Text& text, Where where = Where::current());
/// Writes the text to the output channel, then CR LF.
void write_line(Int16 channel, const Text& text, Where where = Where::current());
/// Flushes and closes every open channel. A channel that fails while it is closed is released
/// first, then its error is raised; calling close_all again closes the rest. The handle of every
/// channel released, and the lock on its file, is kept until no channel is left; then they are
/// closed, the last opened first.
void close_all(Where where = Where::current());
/// True while any channel is open, or a handle of a released one is still kept.
bool any_channel_open();
/// For tests: the channels as at the start of the program. Every handle goes, open or kept, with
/// no byte sent and no error raised, and the hook of set_before_wait with them.
void reset_channels();
/// `hook` is called before a channel may wait: before each open (a FIFO opens only when its
/// other end does) and before a read of a pipe, FIFO or device that has nothing ready. Null
/// calls nothing.
void set_before_wait(void (*hook)());

/// The number of the last line read_line took from the input channel (a line it failed in
/// counts, and the read that goes on with it gives the same number); 0 before the first read and
/// for a channel that is not open for input.
long lines_read(Int16 channel);
/// The number of the line that holds the Ctrl-Z that ended the input channel's input: the last
/// line read when the Ctrl-Z ended it, the next one otherwise. 0 when its input did not end at a
/// Ctrl-Z, and for a channel that is not open for input.
long ctrl_z_line(Int16 channel);
/// Reads on past the Ctrl-Z that ended the input channel's input, as though it were not there:
/// the bytes after it are the rest of its line, then the lines after. For a run that only
/// checks, which looks at what the run never reads. False, changing nothing, when the input did
/// not end at a Ctrl-Z.
bool read_past_ctrl_z(Int16 channel, Where where = Where::current());
// A run with no effects (run_effects) opens its output channels as any run does, names checked,
// but they open no file: nothing reaches the disk and every write succeeds. Input channels are
// unchanged.

}  // namespace reframe
