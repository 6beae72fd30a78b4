// The check mode: the conversion run itself, with outputs that keep nothing and a console that
// shows nothing, followed and told on standard output in the compiler's SOURCE:LINE: form.
#pragma once

namespace reframe {

/// `reframe --check NAME...`: argv[1] is "--check", the words after it the base name. Returns
/// the exit status: 0 for a run that ends normally with no warning, 1 for a warning or a run
/// that ends with an error, 2 for a missing base name or a source that cannot be read.
int run_check(int argc, char** argv);

}  // namespace reframe
