// The keyboard decoder and the line editor over arbitrary key bytes. The decoder must give back
// every plain byte at once, end every sequence within a bounded number of bytes, and be idle
// after a timeout; the line must never pass 255 bytes, the position must stay within it, and a
// key that beeps must leave the line as it was.
//
// Input: the first byte is the terminal's erase character, the rest are the bytes the terminal
// sends. A byte 0xFF stands for a pause long enough for the decoder's timeout, except that two
// in a row stand for the byte 0xFF itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "console/editor.h"
#include "console/key.h"
#include "console/keys.h"
#include "fuzz/invariant.h"

namespace reframe::fuzzing {
namespace {

constexpr std::uint8_t pause_mark = 0xFF;
// Far more than any key sends: a decoder still waiting after this many bytes is stuck.
constexpr int most_bytes_for_one_key = 64;

void check_key(const Key& key) {
  if (key.kind == KeyKind::function) {
    check(key.byte >= 1 && key.byte <= 12, "a function key is F1 to F12");
  }
}

void check_editor(const LineEditor& e) {
  check(e.line.size() <= static_cast<std::size_t>(max_line_length), "the line holds 255 bytes");
  check(e.position >= 0 && static_cast<std::size_t>(e.position) <= e.line.size(),
        "the position lies within the line");
}

// Feeds one key to the editor as the prompt does; a line ended by Enter or the break key gives
// way to a new prompt's empty one.
void edit(LineEditor& e, Key key) {
  LineEditor before = e;
  KeyEffect effect = edit_key(e, key);
  check_editor(e);
  if (effect.beep) {
    check(e.line == before.line && e.position == before.position, "a beep changes nothing");
  }
  if (effect.end == EditEnd::brk) {
    check(static_cast<std::size_t>(e.position) == e.line.size(), "the break moves to the end");
  }
  if (effect.end != EditEnd::none) e = LineEditor{};
}

}  // namespace
}  // namespace reframe::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace reframe;
  using namespace reframe::fuzzing;
  if (size == 0) return 0;
  KeyDecoder decoder = make_key_decoder(data[0]);
  check(!key_pending(decoder), "a new decoder is idle");
  LineEditor from_keyboard;
  LineEditor from_stream;  // redirected input: every byte is a key as it is
  int waiting = 0;         // bytes fed since the decoder last gave a key or was idle

  auto take = [&](std::optional<Key> key) {
    if (!key) return;
    check_key(*key);
    edit(from_keyboard, *key);
  };
  for (std::size_t i = 1; i < size; ++i) {
    std::uint8_t byte = data[i];
    if (byte == pause_mark && !(i + 1 < size && data[i + 1] == pause_mark)) {
      take(key_timeout(decoder));
      check(!key_pending(decoder), "the decoder is idle after a timeout");
      waiting = 0;
      continue;
    }
    if (byte == pause_mark) ++i;

    bool was_idle = !key_pending(decoder);
    std::optional<Key> key = feed_key_byte(decoder, byte);
    if (was_idle && byte != 27) {
      check(key.has_value() && !key_pending(decoder), "a plain byte is a key at once");
      Key expected{KeyKind::byte, byte == decoder.erase ? std::uint8_t{8} : byte};
      check(*key == expected, "a plain byte is itself, the erase character Backspace");
    }
    waiting = key || !key_pending(decoder) ? 0 : waiting + 1;
    check(waiting <= most_bytes_for_one_key, "every sequence ends");
    take(key);

    edit(from_stream, Key{KeyKind::byte, byte});
  }
  take(key_timeout(decoder));
  check(!key_pending(decoder), "the decoder is idle once the terminal is quiet");
  check(key_timeout(decoder) == std::nullopt, "an idle decoder has nothing at a timeout");
  return 0;
}
