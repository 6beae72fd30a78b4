// The one-step forms of two edits of a block: remove_first's cut and relabel_field's edits, each
// made with a single copy into a text store kept for reuse. They give the line the edits give,
// and where a step would need new storage they decline and leave the run as it was, so the edits
// stay the rule and these only their fast path. Nearly every body line takes it.
#pragma once

#include "conversion/conversion.h"

namespace reframe {

/// remove_first's cut, for the pattern found at match_position, where it needs no new storage and
/// so cannot fail; false, with the run unchanged, where remove_first makes it.
bool cut_in_one_step(ConversionRun& run);

/// relabel_field's edits where they need no new storage and so cannot fail; false where they
/// might, with the run as it was but for its kept label: relabel_field then makes them.
bool relabel_in_one_step(ConversionRun& run);

}  // namespace reframe
