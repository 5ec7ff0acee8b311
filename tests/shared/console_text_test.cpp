#include <gtest/gtest.h>

#include <string>

#include "shared/console_text.h"

namespace {

struct NameCase {
    std::string name;
    bool refused;
    std::string shown;  // on a console that may take 0x80 to 0x9F for controls
};

TEST(ConsoleText, ControlsAreRefusedAndShownAsQuestionMarks)
{
    const NameCase cases[] = {
        {"OUT.TXT", false, "OUT.TXT"},
        {"esc\x1b[0m.bin", true, "esc?[0m.bin"},
        {"del\x7f", true, "del?"},
        {"tab\there", true, "tab?here"},
        // U+009B, a CSI, as UTF-8 encodes it.
        {"csi\xc2\x9b" "2J", true, "csi?2J"},
        {"nel\xc2\x85", true, "nel?"},
        // Letters: U+00E9 and U+0100 in UTF-8 (0x80 there is no control).
        {"caf\xc3\xa9", false, "caf\xc3\xa9"},
        {"\xc4\x80", false, "\xc4\x80"},
        // CP437's \xc9 (0x90) and a lone 0x9B: usable, shown escaped.
        {"\x90T\x90.TXT", false, "\\x90T\\x90.TXT"},
        {"a\x9b" "b", false, "a\\x9bb"},
        // A UTF-8 lead byte without its continuation stays as it is.
        {"\xc3" "x", false, "\xc3x"},
    };
    for (const NameCase& c : cases) {
        EXPECT_EQ(has_control_byte(c.name.c_str()), c.refused) << c.name;
#ifndef _WIN32
        EXPECT_EQ(shown_name(c.name.c_str()), c.shown) << c.name;
#endif
    }
}

}  // namespace
