#include "console/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace reframe {
namespace {

Key k(KeyKind kind) {
  return Key{kind, 0};
}
Key f(int number) {
  return Key{KeyKind::function, static_cast<std::uint8_t>(number)};
}
Key b(int byte) {
  return Key{KeyKind::byte, static_cast<std::uint8_t>(byte)};
}
const Key dead = k(KeyKind::other);

struct Sequence {
  std::string bytes;
  Key key;
};

// What xterm, VT220, rxvt, tmux and the Linux console send, and what the keys mean here.
const std::vector<Sequence> sequences = {
    // Arrows: normal and application cursor mode.
    {"\x1b[A", k(KeyKind::up)},
    {"\x1b[B", k(KeyKind::down)},
    {"\x1b[C", k(KeyKind::right)},
    {"\x1b[D", k(KeyKind::left)},
    {"\x1bOA", k(KeyKind::up)},
    {"\x1bOB", k(KeyKind::down)},
    {"\x1bOC", k(KeyKind::right)},
    {"\x1bOD", k(KeyKind::left)},
    // Home and End: xterm, VT220 / Linux console / tmux, rxvt.
    {"\x1b[H", k(KeyKind::home)},
    {"\x1bOH", k(KeyKind::home)},
    {"\x1b[1~", k(KeyKind::home)},
    {"\x1b[7~", k(KeyKind::home)},
    {"\x1b[F", k(KeyKind::end)},
    {"\x1bOF", k(KeyKind::end)},
    {"\x1b[4~", k(KeyKind::end)},
    {"\x1b[8~", k(KeyKind::end)},
    {"\x1b[2~", k(KeyKind::ins)},
    {"\x1b[3~", k(KeyKind::del)},
    {"\x1b[5~", k(KeyKind::page_up)},
    {"\x1b[6~", k(KeyKind::page_down)},
    // Ctrl: xterm's modifier parameter, rxvt's ^ final and SS3 lower-case arrows.
    {"\x1b[1;5D", k(KeyKind::ctrl_left)},
    {"\x1b[1;5C", k(KeyKind::ctrl_right)},
    {"\x1bOd", k(KeyKind::ctrl_left)},
    {"\x1bOc", k(KeyKind::ctrl_right)},
    {"\x1bO5D", k(KeyKind::ctrl_left)},
    {"\x1b[1;5H", k(KeyKind::ctrl_home)},
    {"\x1b[1;5F", k(KeyKind::ctrl_end)},
    {"\x1b[1;5~", k(KeyKind::ctrl_home)},
    {"\x1b[4;5~", k(KeyKind::ctrl_end)},
    {"\x1b[7^", k(KeyKind::ctrl_home)},
    {"\x1b[8^", k(KeyKind::ctrl_end)},
    {"\x1b[6;5~", k(KeyKind::ctrl_page_down)},
    {"\x1b[6^", k(KeyKind::ctrl_page_down)},
    {"\x1b[1;6D", k(KeyKind::ctrl_left)},  // Ctrl-Shift
    // Shift alone changes nothing on these keys.
    {"\x1b[1;2D", k(KeyKind::left)},
    {"\x1b[d", k(KeyKind::left)},
    {"\x1b[a", k(KeyKind::up)},
    {"\x1b[7$", k(KeyKind::home)},
    {"\x1b[3;2~", k(KeyKind::del)},
    // Function keys: SS3 and CSI forms, the Linux console's own F1 to F5.
    {"\x1bOP", f(1)},
    {"\x1bOQ", f(2)},
    {"\x1bOR", f(3)},
    {"\x1bOS", f(4)},
    {"\x1b[P", f(1)},
    {"\x1b[11~", f(1)},
    {"\x1b[12~", f(2)},
    {"\x1b[13~", f(3)},
    {"\x1b[14~", f(4)},
    {"\x1b[15~", f(5)},
    {"\x1b[17~", f(6)},
    {"\x1b[18~", f(7)},
    {"\x1b[19~", f(8)},
    {"\x1b[20~", f(9)},
    {"\x1b[21~", f(10)},
    {"\x1b[23~", f(11)},
    {"\x1b[24~", f(12)},
    {"\x1b[[A", f(1)},
    {"\x1b[[B", f(2)},
    {"\x1b[[C", f(3)},
    {"\x1b[[D", f(4)},
    {"\x1b[[E", f(5)},
    // Keys without a function, and sequences no key of this program sends.
    {"\x1b[1;2P", dead},   // Shift-F1
    {"\x1b[15;5~", dead},  // Ctrl-F5
    {"\x1bO5P", dead},     // Ctrl-F1, old form
    {"\x1b[1;5A", dead},   // Ctrl-Up
    {"\x1b[1;3D", dead},   // Alt-Left
    {"\x1b[5;5~", dead},   // Ctrl-PgUp
    {"\x1b[2;5~", dead},   // Ctrl-Ins
    {"\x1bOa", dead},      // rxvt Ctrl-Up
    {"\x1b[Z", dead},      // Shift-Tab
    {"\x1b[E", dead},      // keypad 5
    {"\x1b[G", dead},      // keypad 5, Linux console
    {"\x1b[25~", dead},
    {"\x1b[~", dead},
    {"\x1b[[F", dead},
    {"\x1b[200~", dead},      // bracketed paste, never enabled
    {"\x1b[<0;10;5M", dead},  // a mouse report, never enabled
    {"\x1b[27;5;13~", dead},  // modifyOtherKeys, never enabled
    {"\x1b[I", dead},         // focus report, never enabled
    {"\x1b[1 q", dead},       // an intermediate byte
    {"\x1bx", dead},          // Alt-x
    {"\x1bOM", dead},
};

std::vector<Key> feed_all(KeyDecoder& d, std::string_view bytes) {
  std::vector<Key> keys;
  for (char c : bytes)
    if (auto key = feed_key_byte(d, static_cast<std::uint8_t>(c))) keys.push_back(*key);
  return keys;
}

TEST(Keys, EachSequenceGivesOneKeyAtItsLastByte) {
  for (const Sequence& s : sequences) {
    KeyDecoder d = make_key_decoder(127);
    for (std::size_t i = 0; i + 1 < s.bytes.size(); ++i) {
      EXPECT_FALSE(feed_key_byte(d, static_cast<std::uint8_t>(s.bytes[i])))
          << testing::PrintToString(s.bytes);
      EXPECT_TRUE(key_pending(d));
    }
    auto key = feed_key_byte(d, static_cast<std::uint8_t>(s.bytes.back()));
    ASSERT_TRUE(key) << testing::PrintToString(s.bytes);
    EXPECT_EQ(*key, s.key) << testing::PrintToString(s.bytes);
    EXPECT_FALSE(key_pending(d));
  }
}

TEST(Keys, TimeoutAtEveryBoundaryEndsTheHalfSequence) {
  for (const Sequence& s : sequences) {
    for (std::size_t cut = 1; cut < s.bytes.size(); ++cut) {
      KeyDecoder d = make_key_decoder(127);
      EXPECT_TRUE(feed_all(d, s.bytes.substr(0, cut)).empty());
      auto key = key_timeout(d);
      ASSERT_TRUE(key);
      // A lone Esc is the Esc key; anything longer was a key this program cannot tell.
      EXPECT_EQ(*key, cut == 1 ? b(27) : dead) << testing::PrintToString(s.bytes) << " cut " << cut;
      EXPECT_FALSE(key_pending(d));
      EXPECT_EQ(feed_all(d, "x"), std::vector<Key>{b('x')});
    }
  }
}

TEST(Keys, BackToBackSequencesAndBytes) {
  KeyDecoder d = make_key_decoder(127);
  std::string stream;
  std::vector<Key> want;
  for (const Sequence& s : sequences) {
    stream += s.bytes;
    stream += 'a';
    want.push_back(s.key);
    want.push_back(b('a'));
  }
  EXPECT_EQ(feed_all(d, stream), want);
  EXPECT_FALSE(key_pending(d));
}

TEST(Keys, LoneEscNeedsTheTimeout) {
  KeyDecoder d = make_key_decoder(127);
  EXPECT_FALSE(key_timeout(d));
  EXPECT_FALSE(feed_key_byte(d, 27));
  EXPECT_TRUE(key_pending(d));
  EXPECT_EQ(key_timeout(d), b(27));
  EXPECT_FALSE(key_timeout(d));
  // Two Esc: the first is a key at once, the second waits.
  EXPECT_EQ(feed_all(d, "\x1b\x1b"), std::vector<Key>{b(27)});
  EXPECT_EQ(key_timeout(d), b(27));
}

TEST(Keys, BytesThatBreakASequenceEndItAsADeadKey) {
  KeyDecoder d = make_key_decoder(127);
  // A control byte ends it; the next byte is a key again.
  EXPECT_EQ(feed_all(d, "\x1b[1\rq"), (std::vector<Key>{dead, b('q')}));
  // An Esc ends it and begins the next.
  EXPECT_EQ(feed_all(d, "\x1b[1\x1b[A"), (std::vector<Key>{dead, k(KeyKind::up)}));
  EXPECT_EQ(feed_all(d, "\x1bO\x1bOP"), (std::vector<Key>{dead, f(1)}));
  EXPECT_EQ(feed_all(d, "\x1b[\xc3q"), (std::vector<Key>{dead, b('q')}));
  // A sequence that never ends is cut off, and what follows comes as bytes.
  std::vector<Key> keys = feed_all(d, "\x1b[" + std::string(100, '1'));
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), dead);
  EXPECT_FALSE(key_pending(d));
  EXPECT_EQ(feed_all(d, "z"), std::vector<Key>{b('z')});
}

TEST(Keys, TheEraseCharacterIsBackspace) {
  struct Case {
    std::uint8_t erase, byte, want;
  } cases[] = {{127, 127, 8}, {127, 8, 8}, {8, 8, 8}, {8, 127, 127}, {0, 127, 8}, {21, 21, 8}};
  for (const Case& c : cases) {
    KeyDecoder d = make_key_decoder(c.erase);
    EXPECT_EQ(feed_key_byte(d, c.byte), b(c.want)) << int(c.erase) << " " << int(c.byte);
  }
}

TEST(Keys, OtherBytesAreThemselves) {
  KeyDecoder d = make_key_decoder(127);
  for (int byte = 0; byte < 256; ++byte) {
    if (byte == 27 || byte == 127) continue;
    EXPECT_EQ(feed_key_byte(d, static_cast<std::uint8_t>(byte)), b(byte)) << byte;
  }
}

}  // namespace
}  // namespace reframe
