// Text for the reports programs read: a field of a tab-separated row and a
// JSON string, written so that any name, whatever bytes it holds, comes
// back exactly and never breaks a row or a document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The length of the UTF-8 character that starts `text`, as RFC 3629 allows
// it (no overlong form, no surrogate, nothing past U+10FFFF); 0 when none
// does.
size_t utf8_character_length(std::string_view text);
bool is_utf8(std::string_view text);

// A field of a tab-separated row: a backslash as "\\", a tab, line feed
// and carriage return as "\t", "\n" and "\r", every other control character
// (C0, DEL, and U+0080 to U+009F as the two bytes UTF-8 gives them) and
// every byte that is no part of a UTF-8 character as "\xHH". The rest is
// kept as it is: the field is UTF-8 whatever the name was.
std::string tsv_field(std::string_view bytes);

// A JSON string, quoted: '"' and '\' escaped, the control characters
// (U+0000 to U+001F, U+007F to U+009F) as "\u00XX" (or "\t", "\n", "\r"),
// and each byte that is no part of a UTF-8 character as "\ufffd", the
// replacement character.
std::string json_string(std::string_view bytes);

// The bytes in lowercase hexadecimal, two digits each.
std::string hex_of(std::string_view bytes);
