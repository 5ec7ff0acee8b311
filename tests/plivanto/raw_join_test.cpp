// Pieces' names, and how a join looks for a gap in a directory that cannot
// be listed.
#include "plivanto/raw_join.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "plivanto/plivanto.h"
#include "shared/section.h"
#include "support/fake_calls.h"
#include "support/in_process.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

struct NameCase {
    const char* name;
    bool numbered;
    std::string base = {};
    int32_t number = 0;
    int digits = 0;
};

TEST(PieceName, IsTheNumberAfterTheLastDot)
{
    const std::vector<NameCase> cases = {
        {"NAME.001", true, "NAME", 1, 3},
        {"backup.tar.000", true, "backup.tar", 0, 3},
        {"dir/x.0001", true, "dir/x", 1, 4},
        {"v1.0/x.12", true, "v1.0/x", 12, 2},
        {"x.7", true, "x", 7, 1},
        {".001", true, "", 1, 3},
        {"x.2147483647", true, "x", INT32_MAX, 10},
        {"x.0000000009", true, "x", 9, 10},
        {"x.2147483648", false},
        {"x.00000000001", false},
        {"v1.0/x", false},
        {"x.", false},
        {"x", false},
        {"x.01a", false},
        {"x.-01", false},
        {"x.+1", false},
        {"x.1 ", false},
    };
    for (const NameCase& c : cases) {
        PieceName piece;
        ASSERT_EQ(read_piece_name(c.name, piece), c.numbered) << c.name;
        if (!c.numbered) continue;
        EXPECT_EQ(piece.base, c.base) << c.name;
        EXPECT_EQ(piece.number, c.number) << c.name;
        EXPECT_EQ(piece.digits, c.digits) << c.name;
        // The name read is the name its number builds.
        EXPECT_EQ(piece_file_name(piece, piece.number), c.name);
    }
}

TEST(PieceName, KeepsItsDigitsAndGrowsPastThem)
{
    const PieceName four{"dir/x", 1, 4};
    EXPECT_EQ(piece_file_name(four, 2), "dir/x.0002");
    EXPECT_EQ(piece_file_name(four, 9999), "dir/x.9999");
    EXPECT_EQ(piece_file_name(four, 10000), "dir/x.10000");
    const PieceName one{"x", 5, 1};
    EXPECT_EQ(piece_file_name(one, 0), "x.0");
    EXPECT_EQ(piece_file_name(one, 12), "x.12");
    EXPECT_EQ(piece_file_name(one, INT32_MAX), "x.2147483647");
}

// With three digits pieces are named as the rebuild names sections.
TEST(PieceName, ThreeDigitsNamePiecesAsSectionsAreNamed)
{
    const PieceName three{"B", 1, 3};
    std::vector<int32_t> numbers;
    for (int32_t n = 0; n <= 12000; ++n) numbers.push_back(n);
    for (const int32_t n : {99999, 100000, 1234567, INT32_MAX - 1, INT32_MAX}) numbers.push_back(n);
    for (const int32_t n : numbers) EXPECT_EQ(piece_file_name(three, n), section_file_name("B", n)) << n;
}

// A directory that cannot be listed has the next 16 numbers past the first
// one missing looked at: a piece among them shows the gap; one further off
// is past what the join looks for.
TEST(RawJoin, AnUnlistableDirectoryHasTheNextNumbersLookedAt)
{
    struct Gap {
        int32_t higher;
        bool seen;
    };
    for (const Gap gap : {Gap{4, true}, Gap{19, true}, Gap{20, false}}) {
        ScratchDir dir;
        dir.write("x.001", "a");
        dir.write("x.002", "b");
        dir.write(section_file_name("x", gap.higher), "c");
        const InProcessRun run = run_in_process(dir, plivanto_main, {"plivanto", "--raw", "x.001"},
                                                [](const std::function<int()>& program) {
                                                    ScopedCalls calls;
                                                    calls->opendir = [](const char*) -> DIR* {
                                                        errno = EACCES;
                                                        return nullptr;
                                                    };
                                                    return program();
                                                });
        if (gap.seen) {
            EXPECT_EQ(run.out, "\nMissing piece : x.003, though " + section_file_name("x", gap.higher) +
                                   " is there. Program terminated.\n");
            EXPECT_EQ(run.status, 1);
            EXPECT_FALSE(dir.exists("x"));
        } else {
            EXPECT_TRUE(run.out.ends_with("\nOutput file size : 2\nDone.\n")) << run.out;
            EXPECT_EQ(run.status, 0);
            EXPECT_EQ(dir.read("x"), "ab");
        }
    }
}

// A piece that cannot be looked at is no end of the set: the run fails
// rather than join the pieces before it into a file cut short.
TEST(RawJoin, APieceThatCannotBeLookedAtEndsTheRun)
{
    ScratchDir dir;
    for (const char* name : {"x.001", "x.002", "x.003"}) dir.write(name, name);
    const InProcessRun run = run_in_process(dir, plivanto_main, {"plivanto", "--raw", "x.001"},
                                            [](const std::function<int()>& program) {
                                                ScopedCalls calls;
                                                calls->stat_link = [](const char* path, struct stat* info) {
                                                    if (std::string(path) == "x.003") {
                                                        errno = EIO;
                                                        return -1;
                                                    }
                                                    return platform_calls().stat_link(path, info);
                                                };
                                                return program();
                                            });
    EXPECT_EQ(run.out, "\nError reading file : x.003\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(dir.exists("x"));
}

}  // namespace
