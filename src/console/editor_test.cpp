/*
 * Feeds scripted key sequences straight to edit_key, with no console or terminal, and checks the
 * line, position, insert mode, beeps and ends that result. A script is a list of Piece values
 * mixing strings and special keys, which type flattens into single keys and runs through a fresh
 * LineEditor, so no state passes from one script to the next. The effects edit_key returns are
 * added up beside the final editor state in an Outcome. One table covers keys that leave the line
 * open; two further tests cover insert mode, the two ends and the function-key toggle.
 */
#include "console/editor.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace reframe {
namespace {

// A run of keys: the bytes of a string, or one key of any kind.
struct Piece {
  // Stops at the first zero byte, so a script that needs byte 0 has to pass Key{KeyKind::byte, 0}
  // instead.
  Piece(const char* bytes) {  // NOLINT: the table reads better without conversions
    for (const char* p = bytes; *p != '\0'; ++p) {
      // The cast keeps bytes from 0x80 up in the range 128 to 255 where char is signed: "\xff"
      // becomes 255, not -1.
      keys.push_back(Key{KeyKind::byte, static_cast<std::uint8_t>(*p)});
    }
  }
  // Takes built strings such as std::string(247, 'x'); it goes by the size, so a zero byte would
  // be passed on as a key.
  Piece(const std::string& bytes) {  // NOLINT
    for (char c : bytes)
      keys.push_back(Key{KeyKind::byte, static_cast<std::uint8_t>(c)});
  }
  Piece(KeyKind kind) : keys{Key{kind, 0}} {}  // NOLINT
  Piece(Key key) : keys{key} {}                // NOLINT
  std::vector<Key> keys;
};

// The editor's state after the last key, with beeps and toggles summed over the whole script.
struct Outcome {
  std::string line;
  int position = 0;
  bool insert_mode = false;
  int beeps = 0;
  EditEnd end = EditEnd::none;
  int toggles = 0;
};

// Keys that follow an Enter or a break are still fed to the same editor; nothing here stops at an
// end.
Outcome type(std::initializer_list<Piece> pieces) {
  LineEditor editor;
  Outcome out;
  for (const Piece& piece : pieces) {
    for (Key key : piece.keys) {
      KeyEffect effect = edit_key(editor, key);
      out.beeps += effect.beep ? 1 : 0;
      out.toggles += effect.toggle_function_keys ? 1 : 0;
      // Later keys without an end do not clear an earlier one; of several ends the last is kept.
      if (effect.end != EditEnd::none) out.end = effect.end;
    }
  }
  out.line = editor.line;
  out.position = editor.position;
  out.insert_mode = editor.insert_mode;
  return out;
}

// The defaults let a row leave out insert mode and beeps when it expects neither.
struct Case {
  const char* what;
  Outcome got;
  std::string line;
  int position;
  bool insert_mode = false;
  int beeps = 0;
};

// As long as max_line_length allows, so one more character must be refused.
const std::string x255(255, 'x');

// Tab stops lie eight apart: from position 2 Tab goes to 8, from 8 to 16. From 247 it adds one
// blank to reach 248, but from 250 the next stop is 256, past the limit of 255, so it adds nothing
// and beeps once.
TEST(LineEditor, KeyTable) {
  using K = KeyKind;
  // The scripts run while this array is built, before the first check.
  const Case cases[] = {
      {"typing", type({"abc"}), "abc", 3},
      {"overwrite from the position", type({"abcd", K::home, "XY"}), "XYcd", 2},
      {"overwrite lengthens past the end", type({"abc", K::left, "XYZ"}), "abXYZ", 5},
      {"insert mode", type({"abcd", K::home, K::ins, "XY"}), "XYabcd", 2, true},
      {"Ctrl-R switches insert mode", type({"ab", "\x12", K::left, "\x12", "X"}), "aXb", 2, true},
      {"Ins twice", type({K::ins, K::ins, "a"}), "a", 1},
      {"Backspace", type({"abc", K::left, "\b"}), "ac", 1},
      {"Backspace at 0 deletes the first character", type({"abc", K::home, "\b"}), "bc", 0},
      {"Backspace on an empty line", type({"\b"}), "", 0},
      {"Del", type({"abc", K::home, K::del}), "bc", 0},
      {"Del at the end", type({"abc", K::del}), "abc", 3},
      {"Tab to the stop of the line", type({"ab", "\t"}), "ab      ", 8},
      {"Tab at a stop", type({"abcdefgh", "\t"}), "abcdefgh        ", 16},
      {"Tab overwrites", type({"abcdefghij", K::home, "\t"}), "        ij", 8},
      {"Tab inserts", type({"ab", K::home, K::ins, "\t"}), "        ab", 8, true},
      {"Tab that fits", type({std::string(247, 'x'), "\t"}), std::string(247, 'x') + " ", 248},
      {"Tab refused whole", type({std::string(250, 'x'), "\t"}), std::string(250, 'x'), 250, false,
       1},
      {"Left at 0", type({"a", K::left, K::left}), "a", 0},
      {"Ctrl-] is Left", type({"ab", "\x1d"}), "ab", 1},
      {"Right inside the line", type({"ab", K::home, K::right}), "ab", 1},
      {"Right at the end adds a blank", type({"ab", K::right}), "ab ", 3},
      {"Ctrl-\\ is Right", type({"ab", "\x1c\x1c"}), "ab  ", 4},
      {"Right refused on a full line", type({x255, K::right}), x255, 255, false, 1},
      {"Home and End", type({"abc", K::home, "X", K::end, "Y"}), "XbcY", 4},
      {"Ctrl-K and Ctrl-N", type({"abc", "\x0b", "X", "\x0e", "Y"}), "XbcY", 4},
      {"Ctrl-Left to the word's start", type({"abc  def", K::ctrl_left}), "abc  def", 5},
      {"Ctrl-Left over blanks first", type({"abc def  ", K::ctrl_left}), "abc def  ", 4},
      {"Ctrl-B twice", type({"abc  def", "\x02\x02"}), "abc  def", 0},
      {"Ctrl-Right to the next word", type({"abc  def", K::home, K::ctrl_right}), "abc  def", 5},
      {"Ctrl-Right stops at the end", type({"abc  def", K::home, "\x06\x06"}), "abc  def", 8},
      {"word characters are letters and digits", type({"a.b", K::home, "\x06"}), "a.b", 2},
      {"the first and last digit and letters are word characters",
       type({"- 0 9 A Z a z", K::home, "\x06\x06\x06\x06\x06\x06"}), "- 0 9 A Z a z", 12},
      {"the bytes beside them are not", type({"a /:@[`{ b", K::home, "\x06"}), "a /:@[`{ b", 9},
      {"Ctrl-End cuts the rest", type({"abcdef", K::home, K::right, K::right, K::ctrl_end}), "ab",
       2},
      {"Ctrl-E", type({"abcdef", K::left, "\x05"}), "abcde", 5},
      {"Esc empties the line", type({"abc", "\x1b"}), "", 0},
      {"Ctrl-U", type({"abc", K::left, "\x15", "d"}), "d", 1},
      {"Ctrl-J does nothing", type({"ab\n"}), "ab", 2},
      {"F-keys do nothing", type({"ab", Key{K::function, 5}}), "ab", 2},
      {"dead keys beep",
       type({"a", K::up, K::down, K::ctrl_home, K::ctrl_page_down, K::page_up, K::page_down,
             K::other, Key{K::byte, 0}, "\x07\x0c\x1e\x1f"}),
       "a", 1, false, 12},
      {"printable control bytes", type({"\x01\x04\x0f\x10\x11\x13\x16\x17\x18\x19\x1a\x7f\xff"}),
       "\x01\x04\x0f\x10\x11\x13\x16\x17\x18\x19\x1a\x7f\xff", 13},
      {"the 256th character is refused", type({x255, "yz"}), x255, 255, false, 2},
      {"a full line in insert mode", type({x255, K::home, K::ins, "y"}), x255, 0, true, 1},
      {"a full line overwritten", type({x255, K::home, "y"}), "y" + x255.substr(1), 1},
  };
  for (const Case& c : cases) {
    // The rows share the same checks, so the trace is what names the failing row.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got.line, c.line);
    EXPECT_EQ(c.got.position, c.position);
    EXPECT_EQ(c.got.insert_mode, c.insert_mode);
    EXPECT_EQ(c.got.beeps, c.beeps);
    // Holds for each row, so a script with Enter or the break key does not belong in this table.
    EXPECT_EQ(c.got.end, EditEnd::none);
  }
}

TEST(LineEditor, InsertModeAfterEachKey) {
  using K = KeyKind;
  // Keys that leave insert mode on, then keys that switch it off before they act.
  for (Piece key : {Piece("\b"), Piece(K::del), Piece("\t"), Piece("\x14"), Piece("q")}) {
    EXPECT_TRUE(type({"ab", K::ins, key}).insert_mode);
  }
  // Ins has just switched the mode on, so false here is the key's own doing. Even "\n", which
  // leaves line and position alone, switches it off.
  for (Piece key : {Piece("\r"), Piece("\x03"), Piece(K::ctrl_left), Piece(K::ctrl_right),
                    Piece(K::ctrl_end), Piece(K::home), Piece(K::end), Piece("\x1b"),
                    Piece(K::left), Piece(K::right), Piece("\n")}) {
    EXPECT_FALSE(type({"ab", K::ins, key}).insert_mode);
  }
}

TEST(LineEditor, EndsAndToggles) {
  Outcome enter = type({"abc", KeyKind::home, "\r"});
  EXPECT_EQ(enter.end, EditEnd::enter);
  EXPECT_EQ(enter.position, 0);  // the cursor stays where Enter came

  Outcome brk = type({"abc", KeyKind::home, "\x03"});
  EXPECT_EQ(brk.end, EditEnd::brk);
  EXPECT_EQ(brk.line, "abc");
  // Home had put the position at 0; the break key moves it to the end of the line, unlike Enter.
  EXPECT_EQ(brk.position, 3);

  Outcome toggled = type({"a", "\x14", "\x14"});
  // Two presses count as two requests; the editor keeps no on or off state for them, and the byte
  // is not typed into the line.
  EXPECT_EQ(toggled.toggles, 2);
  EXPECT_EQ(toggled.line, "a");
  EXPECT_EQ(toggled.beeps, 0);
}

}  // namespace
}  // namespace reframe
