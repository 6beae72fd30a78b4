#include "conversion/one_step.h"

#include <cstring>
#include <string_view>

#include "conversion/fixed_texts.h"

namespace reframe {
namespace {

constexpr int prefix_length = static_cast<int>(new_field_prefix.size());
static_assert(prefix_length + 6 <= label_width, "room for \"-32768\"");

// The label for `value`, from nothing.
void write_label(WrittenLabel& kept, int value) {
  std::memcpy(kept.bytes, new_field_prefix.data(), prefix_length);
  std::memset(kept.bytes + prefix_length, ' ', label_width - prefix_length);
  char* at = kept.bytes + prefix_length;
  if (value < 0) *at++ = '-';
  // Widened: the magnitude of -32768 does not fit in 16 bits.
  unsigned magnitude = value < 0 ? static_cast<unsigned>(-value) : static_cast<unsigned>(value);
  int digits = magnitude >= 10000  ? 5
               : magnitude >= 1000 ? 4
               : magnitude >= 100  ? 3
               : magnitude >= 10   ? 2
                                   : 1;
  for (int k = digits - 1; k >= 0; --k) {
    at[k] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  kept.value = value;
  kept.digits_end = static_cast<int>(at - kept.bytes) + digits;
  kept.written = true;
}

// The kept label counted on to `value` in place, as a hand counter turns: a positive number's
// magnitude counts up, a negative one's down, and the digits after the one that changes turn
// over (9 to 0 going up, 0 to 9 going down). That holds only while the number is the one after
// the last and keeps its sign and its count of digits; false, with the label unchanged, where it
// is to be written anew:
//   41 to 42, 39 to 40, 0 to 1            in place
//   -12 to -11, -20 to -19, -2 to -1      in place
//   99 to 100                             anew: every digit is a 9, so a digit is gained
//   -10 to -9, -100 to -99                anew: the leading 1 would turn 0, so a digit is lost
//   -1 to 0                               anew: the sign goes
//   32767 to -32768                       anew: the counter wraps, which is no count by one
//   the run's first label                 anew: none is kept
bool count_on(WrittenLabel& kept, int value) {
  if (!kept.written || value != kept.value + 1 || value == 0) return false;
  bool up = value > 0;
  char* first = kept.bytes + prefix_length + (up ? 0 : 1);
  char* last = kept.bytes + kept.digits_end - 1;
  char turning = up ? '9' : '0';
  char* at = last;
  while (at >= first && *at == turning)
    --at;
  if (at < first) return false;
  if (!up && at == first && *at == '1' && at != last) return false;
  *at = static_cast<char>(up ? *at + 1 : *at - 1);
  // The digits turned over, seldom more than one.
  if (at != last) std::memset(at + 1, up ? '0' : '9', static_cast<std::size_t>(last - at));
  kept.value = value;
  return true;
}

}  // namespace

int label_part_width(const Text& line) {
  std::string_view part = line.view().substr(0, label_width);
  return static_cast<int>(
      without_trailing_blanks(reinterpret_cast<const unsigned char*>(part.data()), part.size()));
}

std::string_view next_label(FieldCounter& counter) {
  WrittenLabel& label = counter.last;
  if (!count_on(label, counter.next)) write_label(label, counter.next);
  return {label.bytes, static_cast<std::size_t>(label_width)};
}

}  // namespace reframe
