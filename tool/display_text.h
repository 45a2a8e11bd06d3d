#pragma once
// Text from outside — the instrument's names and replies, the settings, file names in an
// archive — made safe to show to a person. A name that any host on a direct cable can
// choose must not move the cursor, retitle the terminal or clear the screen, must not
// break a message box's line, and must not turn the dialog's connection line around.
// So these are shown as escapes, and everything else as it is:
//   - the C0 controls and DEL (bytes 0x00..0x1F, 0x7F): "\x1b", two lower-case hex digits;
//   - the C1 controls written as UTF-8 (U+0080..U+009F) and the bidirectional controls
//     (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069): "\u009b", "\u202e", four
//     lower-case hex digits of the code point;
//   - a byte 0x80..0x9F that is not part of valid UTF-8 (text in a single-byte encoding, or
//     a broken sequence): "\x9b". A terminal in an 8-bit mode takes such a byte for a C1
//     control: 0x9B alone starts a control sequence, as ESC [ does.
// Printable UTF-8 stays as written, and so do the bytes 0xA0..0xFF outside valid UTF-8
// (Latin-1 names read as written on a terminal that shows Latin-1).
//
// Only text meant for people is escaped, and only once, here in tool/, before it reaches
// a front end: the wire, the settings, the link's identity fields and file names keep the
// bytes as they are.
#include <string>
#include <string_view>

namespace tool {

std::string ForDisplay(std::string_view text);

}  // namespace tool
