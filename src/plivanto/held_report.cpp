#include "plivanto/held_report.h"

#include <vector>

#include "plivanto/run_report.h"
#include "shared/console_text.h"
#include "shared/failure.h"
#include "shared/section.h"

namespace {

struct HeldReport {
    struct Piece {
        std::string text;  // shown before the run
        int32_t first = 0;
        int32_t last = -1;  // of the sections whose Processing lines follow
    };
    bool holding = false;
    std::vector<Piece> pieces;
};
HeldReport held;

}  // namespace

void hold_report(bool holding)
{
    held.holding = holding;
}

bool report_is_held()
{
    return held.holding;
}

void report(const std::string& text)
{
    if (held.holding) {
        held.pieces.push_back({text, 0, -1});
    } else {
        say(text);
    }
}

void report_processing(const char* name, int32_t number)
{
    if (!held.holding) {
        say(format("Processing %s ...\n", shown_name(name).c_str()));
        return;
    }
    // A run goes on where the last piece's run ends just before (a piece
    // of text alone has none: its last is -1).
    if (held.pieces.empty() || held.pieces.back().last + 1 != number) held.pieces.push_back({"", number, number - 1});
    held.pieces.back().last = number;
}

void release_report(const char* base)
{
    for (const HeldReport::Piece& piece : held.pieces) {
        say(piece.text);
        for (int32_t n = piece.first; n <= piece.last; ++n) {
            say(format("Processing %s ...\n", shown_name(section_file_name(base, n).c_str()).c_str()));
        }
    }
    drop_report();
}

void drop_report()
{
    held = HeldReport();
}
