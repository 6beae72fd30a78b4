// The pieces the edits of a block share between their one-copy form and their fallback: the
// width of a body line's label part, and the generated label, counted on in place from the last
// one written rather than built anew.
#pragma once

#include <string_view>

#include "conversion/conversion.h"

namespace reframe {

/// The width of the label part relabel_field replaces: from column 1 to the last non-blank
/// within the first label_width columns.
int label_part_width(const Text& line);

/// The label of `counter.next`, label_width bytes with its padding; it stays valid until the
/// counter's next label is asked for.
std::string_view next_label(FieldCounter& counter);

}  // namespace reframe
