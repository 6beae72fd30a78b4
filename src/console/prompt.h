// The one text item of a prompt reply.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace reframe {

/// The item the reply line holds; nullopt when the line holds more than one item or anything
/// after its item, which asks for the reply again.
std::optional<std::string> reply_item(std::string_view line);

}  // namespace reframe
