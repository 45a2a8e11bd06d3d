#pragma once
// Text from outside — the instrument's names and replies, the settings, file names in an
// archive — made safe to show to a person. A name that any host on a direct cable can
// choose must not move the cursor, retitle the terminal or clear the screen, and must not
// break a message box's line: every byte below 0x20 and the byte 0x7F is shown as "\x1b"
// (two lower-case hex digits). Bytes from 0x80 up stay as they are, so names in UTF-8 read
// as written.
//
// Only text meant for people is escaped, and only once, here in tool/, before it reaches
// a front end: the wire, the settings, the link's identity fields and file names keep the
// bytes as they are.
#include <string>
#include <string_view>

namespace tool {

std::string ForDisplay(std::string_view text);

}  // namespace tool
