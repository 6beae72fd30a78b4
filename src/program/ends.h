// The ends of the program: the report, the shutdown sequence with its pause, the restoring of
// every setting, and the exit status. Sits above files/ and console/.
#pragma once

namespace reframe {

/// The single way out. Runs `body` (start-up, then the run) until one of the raise_* calls ends
/// it, carries out that end and returns the exit status; a terminating signal ends the process
/// by the signal's own default action instead.
int run_to_the_end(void (*body)(int argc, char** argv), int argc, char** argv);

/// Closes every channel, each output channel's waiting bytes written first, and tells nobody: a
/// channel whose close fails is released all the same. For the ends that have no report to give,
/// the one by a terminating signal and the check mode's.
void close_every_channel_quietly();

}  // namespace reframe
