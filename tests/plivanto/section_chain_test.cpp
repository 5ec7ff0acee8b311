// The rules that judge a set's sections, shared by the rebuild and --check,
// run over sets made in memory: each case damages one thing and names the
// verdicts it must give.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plivanto/section_chain.h"
#include "shared/byte_buffer.h"
#include "shared/checksum.h"
#include "shared/copy_engine.h"
#include "shared/file_ops.h"
#include "support/case_title.h"
#include "support/fake_calls.h"
#include "support/program_runner.h"

namespace {

using fixtures::PrintTo;  // a case prints as its title

// One section as a reader meets it: its header token, its payload and what
// the reader measured.
struct Piece {
    std::string token;
    std::string payload;
    // Size of the section's whole file, header included: 40 + 50 = 90 for a full section of set_of
    // and 40 + 20 = 60 for its last. A case that changes the payload's length must change this
    // too, since the layout rules compare sizes and do not measure the payload.
    int64_t size = 0;
    bool line_end_matches = true;
    bool present = true;
};

// Eight lower-case digits, padded with zeros, as the check values stand in a token. The ninth byte
// of the buffer is the closing NUL.
std::string hex(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

// A sound set of `last` sections of `size` payload bytes each (the last
// shorter), with check values or without.
std::vector<Piece> set_of(int last, bool checked, const std::string& name = "OUT.TXT")
{
    std::vector<Piece> pieces;
    uint32_t running = 0;
    for (int n = 1; n <= last; ++n) {
        Piece piece;
        // A letter of its own for each section, 'b' for the first, so two sections that change
        // places differ in payload as well as in number.
        piece.payload = std::string(n < last ? 50 : 20, static_cast<char>('a' + n));
        const uint32_t own = crc32_update(0, piece.payload.data(), piece.payload.size());
        // The running value covers the payloads from section 1 up to and including this one;
        // section 2's covers 100 bytes, while its own value covers 50.
        running = crc32_update(running, piece.payload.data(), piece.payload.size());
        piece.token = "KROVET;" + name + ";" + std::to_string(n) + ";" + std::to_string(last) + ";40";
        // Both check values go in or neither does. Without them the token ends at the payload
        // offset, 40.
        if (checked) piece.token += ";" + hex(own) + ";" + hex(running);
        piece.size = 40 + static_cast<int64_t>(piece.payload.size());
        pieces.push_back(piece);
    }
    return pieces;
}

// What the set is expected to be, against which the name, last section and check values of each
// piece are held. `checked` is a choice apart from the pieces, so a test can judge pieces with
// check values under a set without them.
SetHeader header_of(int last, bool checked)
{
    SetHeader set;
    set.name = "OUT.TXT";
    set.has_last = true;
    set.last = last;
    set.checked = checked;
    return set;
}

struct Verdicts {
    std::vector<std::string> words;  // "ok", "damaged: why", ...
    // Section numbers the chain handed back after a later section was judged, collected over the
    // whole run in the order they came.
    std::vector<int32_t> recalled;
    bool whole = false;  // the chain gives the file's CRC-32
    uint32_t crc = 0;
};

// Judges every piece in order, as the rebuild does; `with_hints` adds
// --check's hints for sections without check values.
Verdicts judge_all(const SetHeader& set, std::vector<Piece> pieces, bool with_hints = false)
{
    // One chain serves all the pieces and carries its state from one to the next, so the verdict
    // on a section can depend on those before it.
    SectionChain chain(set);
    Verdicts verdicts;
    for (size_t k = 0; k < pieces.size(); ++k) {
        Piece& piece = pieces[k];
        if (!piece.present) {
            // The chain has to be told of the gap, or it would hold the next section's running
            // value against a sum that lacks this payload.
            chain.missing();
            verdicts.words.emplace_back("missing");
            continue;
        }
        // split_header is given a writable copy that ends in NUL. It is declared in the loop body
        // so that it outlives the header and the judgement made from it.
        std::vector<char> token(piece.token.begin(), piece.token.end());
        token.push_back('\0');
        SectionHeader header;
        header.token = TokenResult::found;
        header.fields = split_header(token.data(), true);
        // A token that stops at its offset, such as KROVET;OUT.TXT;2;4;40, has the field but no
        // check values after it, and so counts as unchecked.
        header.checked = header.fields.offset != nullptr && read_check_values(header.fields.offset, header.check);
        SectionFacts facts;
        // The number comes from the place in the set, not from the token. That is how two swapped
        // sections show: each carries the other's number.
        facts.number = static_cast<int32_t>(k + 1);
        facts.header = &header;
        facts.crc = crc32_update(0, piece.payload.data(), piece.payload.size());
        facts.payload = piece.payload.size();
        facts.size = piece.size;
        const bool matches = piece.line_end_matches;
        // Handed over as a function, so the chain can ask for the line end only when it needs it.
        // The lambda holds a copy of the flag and does not refer to the piece.
        facts.line_end_matches = [matches] { return matches; };
        Judgement judgement = chain.judge(facts);
        if (with_hints && judgement.verdict == Verdict::unverified) {
            // A hint may replace only the verdict "unverified"; what the chain has settled stands.
            // The first section's size is the measure for those that are too short.
            judgement = hint_for_unverified(set, facts, chain.first_size());
        }
        // Taken after every judgement, because it is a later section that causes earlier ones to
        // be recalled.
        for (const int32_t recalled : chain.take_recalled()) verdicts.recalled.push_back(recalled);
        std::string word = verdict_word(judgement.verdict);
        if (!judgement.detail.empty()) word += ": " + judgement.detail;
        verdicts.words.push_back(word);
    }
    verdicts.whole = chain.file_crc(verdicts.crc);
    return verdicts;
}

const std::string payload_bad = "damaged: its payload does not match its check value";

// One change to a sound set of four and the verdicts it must give. A section that is damaged must
// not drag down its neighbours, so the expected list spells out all four.
struct ChainCase {
    const char* title;
    bool checked;
    std::function<void(std::vector<Piece>&)> damage;
    std::vector<std::string> expected;  // the verdicts on sections 1 to 4
};

class Chain : public testing::TestWithParam<ChainCase> {};

TEST_P(Chain, JudgesEverySectionAsTheRebuildAndCheckAgree)
{
    const ChainCase& c = GetParam();
    std::vector<Piece> pieces = set_of(4, c.checked);
    c.damage(pieces);
    EXPECT_EQ(judge_all(header_of(4, true), pieces).words, c.expected);
}

// Changes one bit and no length, so the payload's CRC-32 fails while number, name and size still
// fit.
void flip(Piece& piece)
{
    piece.payload[3] ^= 0x01;
}

INSTANTIATE_TEST_SUITE_P(
    Sets, Chain,
    testing::Values(
        ChainCase{"sound", true, [](std::vector<Piece>&) {}, {"ok", "ok", "ok", "ok"}},
        ChainCase{"one flipped bit", true, [](std::vector<Piece>& p) { flip(p[1]); }, {"ok", payload_bad, "ok", "ok"}},
        ChainCase{"another file's section", true,
                  [](std::vector<Piece>& p) { p[2] = set_of(4, true, "OTHER.TXT")[2]; },
                  {"ok", "ok", "foreign: another file name in its header", "ok"}},
        ChainCase{"another last section", true, [](std::vector<Piece>& p) { p[2] = set_of(5, true)[2]; },
                  {"ok", "ok", "foreign: another last section in its header", "ok"}},
        ChainCase{"two sections swapped", true, [](std::vector<Piece>& p) { std::swap(p[1], p[2]); },
                  {"ok", "foreign: another section number in its header", "foreign: another section number in its header",
                   "ok"}},
        // The chain is known again only after a section that checked out.
        ChainCase{"a section of another cut", true,
                  [](std::vector<Piece>& p) {
                      std::vector<Piece> other = set_of(4, true);
                      const uint32_t own = crc32_update(0, other[1].payload.data(), other[1].payload.size());
                      // The section's own value is right for its payload, but the running value is
                      // not that of sections 1 and 2 together. Only the chain can tell this piece
                      // from the real one.
                      other[1].token = "KROVET;OUT.TXT;2;4;40;" + hex(own) + ";" + hex(own ^ 1u);
                      p[1] = other[1];
                  },
                  {"ok", "foreign: from another cut of the file", "ok", "ok"}},
        ChainCase{"a header rewritten without check values", true,
                  [](std::vector<Piece>& p) { p[1].token = "KROVET;OUT.TXT;2;4;40"; },
                  {"ok", "damaged: its header has lost its check values", "ok", "ok"}},
        // Why a payload failed, where its layout shows more.
        ChainCase{"a header line end moved, payload failed", true,
                  [](std::vector<Piece>& p) {
                      flip(p[1]);
                      // With the payload failed, the line end is consulted and turns "damaged"
                      // into "foreign". The same flag with a sound payload changes nothing, as the
                      // padding case below shows.
                      p[1].line_end_matches = false;
                  },
                  {"ok", "foreign: its header's line end does not match its payload offset", "ok", "ok"}},
        ChainCase{"a full section cut short", true,
                  [](std::vector<Piece>& p) {
                      p[1].payload.resize(40);
                      // 40 + 40 = 80, less than the 90 of section 1, and section 2 is not the
                      // last, so it should have been full.
                      p[1].size = 80;
                  },
                  {"ok", "foreign: shorter than the first section", "ok", "ok"}},
        ChainCase{"the last section cut short", true,
                  [](std::vector<Piece>& p) {
                      p[3].payload.resize(10);
                      // 40 + 10 = 50 is also less than 90, but a last section may be short; its
                      // size explains nothing and the plain payload verdict stays.
                      p[3].size = 50;
                  },
                  {"ok", "ok", "ok", payload_bad}},
        // A payload that matches its check value is the section, whatever
        // its layout: padding after the header, a longer first section.
        ChainCase{"padding after the header line", true, [](std::vector<Piece>& p) { p[1].line_end_matches = false; },
                  {"ok", "ok", "ok", "ok"}},
        ChainCase{"a footer appended to section 1", true,
                  [](std::vector<Piece>& p) {
                      p[0].payload += "-- sent from my phone";
                      // The footer has 21 characters, so section 1 grows from 90 to 111. Sections
                      // 2 and 3 are now shorter than the first, yet stay "ok" because their
                      // payloads match.
                      p[0].size += 21;
                  },
                  {payload_bad, "ok", "ok", "ok"}},
        ChainCase{"a missing section breaks the chain", true,
                  [](std::vector<Piece>& p) {
                      p[1].present = false;
                      // Section 3's running value cannot be checked without
                      // 2; the chain goes on from it, so 4 no longer follows.
                      const uint32_t own = crc32_update(0, p[2].payload.data(), p[2].payload.size());
                      // Section 3 now claims a running value over its own payload alone. It is
                      // accepted, as nothing is known to hold it against, but section 4's value
                      // covers sections 1 to 4 and cannot follow from it.
                      p[2].token = "KROVET;OUT.TXT;3;4;40;" + hex(own) + ";" + hex(own);
                  },
                  {"ok", "missing", "ok", "foreign: from another cut of the file"}}),
    [](const testing::TestParamInfo<ChainCase>& info) {
        std::string name;
        // gtest takes only letters, digits and underscores in a parameter's name, and each name
        // once: "another file's section" becomes another_file_s_section. Titles must therefore
        // still differ after this.
        for (const char* p = info.param.title; *p != '\0'; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

TEST(Chain, ASoundSetGivesTheWholeFilesCrc)
{
    const std::vector<Piece> pieces = set_of(4, true);
    std::string file;
    for (const Piece& piece : pieces) file += piece.payload;
    const Verdicts verdicts = judge_all(header_of(4, true), pieces);
    EXPECT_TRUE(verdicts.whole);
    EXPECT_EQ(verdicts.crc, crc32_update(0, file.data(), file.size()));

    std::vector<Piece> damaged = pieces;
    // Damage to the last section alone is enough: without a sound section 4 the chain has no
    // CRC-32 to give for the file.
    flip(damaged[3]);
    EXPECT_FALSE(judge_all(header_of(4, true), damaged).whole);
}

TEST(Chain, SectionsBeforeTheFirstWithCheckValuesAreRecalledAsTheyWereRead)
{
    std::vector<Piece> pieces = set_of(4, true);
    // Only the tokens lose their check values; the payloads stay, so section 3's running value
    // still covers what sections 1 and 2 really hold.
    pieces[0].token = "KROVET;OUT.TXT;1;4;40";
    pieces[1].token = "KROVET;OUT.TXT;2;4;40";
    const Verdicts verdicts = judge_all(header_of(4, false), pieces);
    // Unverified while nothing showed otherwise; then named by the chain.
    EXPECT_EQ(verdicts.words, (std::vector<std::string>{"unverified", "unverified", "ok", "ok"}));
    // Recalling leaves the words given earlier as they are; the two numbers come out separately,
    // in the order the sections were read.
    EXPECT_EQ(verdicts.recalled, (std::vector<int32_t>{1, 2}));
}

struct HintCase {
    const char* title;
    std::function<void(std::vector<Piece>&)> change;
    std::vector<std::string> expected;
};

// Without check values the rebuild cannot tell; --check hints.
TEST(Hints, SectionsWithoutCheckValuesAreUnverifiedOrHinted)
{
    // Sizes here are 90 for sections 1 to 3. One byte less in section 2 gives a hint, while
    // section 4 may fall to 41, a single byte of payload, without one.
    const HintCase cases[] = {
        {"sound", [](std::vector<Piece>&) {}, {"unverified", "unverified", "unverified", "unverified"}},
        {"another name", [](std::vector<Piece>& p) { p[1] = set_of(4, false, "OTHER")[1]; },
         {"unverified", "foreign: another file name in its header", "unverified", "unverified"}},
        {"another last section", [](std::vector<Piece>& p) { p[2] = set_of(5, false)[2]; },
         {"unverified", "unverified", "foreign: another last section in its header", "unverified"}},
        {"a middle section shorter", [](std::vector<Piece>& p) { p[1].size -= 1; },
         {"unverified", "foreign: shorter than the first section", "unverified", "unverified"}},
        {"the last section short, as always", [](std::vector<Piece>& p) { p[3].size = 41; },
         {"unverified", "unverified", "unverified", "unverified"}},
    };
    for (const HintCase& c : cases) {
        std::vector<Piece> pieces = set_of(4, false);
        c.change(pieces);
        // judge_all takes the pieces by value, so the same changed set can be judged twice, with
        // hints and without.
        EXPECT_EQ(judge_all(header_of(4, false), pieces, true).words, c.expected) << c.title;
        // The rebuild sees no hint: every such section is copied unverified.
        EXPECT_EQ(judge_all(header_of(4, false), pieces).words,
                  (std::vector<std::string>{"unverified", "unverified", "unverified", "unverified"}))
            << c.title;
    }
}

// A last section of 0 or below is refused only together with check values; 1 is the smallest count
// that passes with them.
TEST(SetHeader, ACheckedHeaderCountingNoSectionsIsDamaged)
{
    EXPECT_TRUE(counts_no_sections_though_checked(header_of(0, true)));
    EXPECT_TRUE(counts_no_sections_though_checked(header_of(-3, true)));
    EXPECT_FALSE(counts_no_sections_though_checked(header_of(1, true)));
    // Another splitter's header without field 4 is an empty file.
    EXPECT_FALSE(counts_no_sections_though_checked(header_of(0, false)));
}

}  // namespace
