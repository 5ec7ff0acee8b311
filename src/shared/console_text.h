// Names from files on the console: which ones are refused, and how the
// rest are shown, so that no file can send the terminal a command.
#pragma once

#include <string>

// A name holding a control character could make the console do anything,
// so such a name is refused: the bytes 1 to 31 and 127, and the controls
// U+0080 to U+009F as UTF-8 encodes them (C2 80 to C2 9F). The bytes 0x80 to
// 0x9F on their own are letters in the MS-DOS code pages (0x90 is É in
// CP437): they are not refused.
bool has_control_byte(const char* name);

// `name` as the console shows it: each control character a '?', and, where
// the console could take them for controls (not on a Windows console,
// where they are its code page's letters), the bytes 0x80 to 0x9F that are
// not part of a UTF-8 character as "\x90".
std::string shown_name(const char* name);
