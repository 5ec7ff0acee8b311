// Runs plivanto in-process, as the fuzz targets do: every run must start
// from a clean state whatever the previous one left.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "plivanto/combine_state.h"
#include "support/in_process.h"
#include "plivanto/plivanto.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

int run_in(const ScratchDir& dir, const std::vector<std::string>& args)
{
    return run_in_process(dir, plivanto_main, args).status;
}

TEST(CombineState, ASecondRunInOneProcessStartsFromZero)
{
    ScratchDir dir;
    fixtures::write_sections(dir, "A", "FIRST", "abcdef", 3);
    ASSERT_EQ(run_in(dir, {"plivanto", "-u", "A.001"}), 3);  // no begin line
    EXPECT_EQ(state.section_num, 3);

    // No field 4 and no field 5: the last section stays 0 and nothing is copied.
    dir.write("B.001", "x;SECOND\r\npayload");
    ASSERT_EQ(run_in(dir, {"plivanto", "B.001"}), 0);
    EXPECT_EQ(state.section_num, 0);
    EXPECT_EQ(state.uudecode, 0);
    EXPECT_EQ(state.filepos, 0);
    EXPECT_EQ(dir.read("SECOND"), "");
    EXPECT_STREQ(state.outfilename, "SECOND");
}

}  // namespace
