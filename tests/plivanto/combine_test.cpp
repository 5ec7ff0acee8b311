// The combiner's own choices, run in-process with a system call made to
// fail: what it asks at the console, and what it takes as a failure.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "plivanto/plivanto.h"
#include "support/fake_calls.h"
#include "support/in_process.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

const SystemCalls real = platform_calls();
int open_error = 0;  // what opening A.002 fails with

int open_failing_section_2(const char* path, int flags, mode_t mode)
{
    if (std::strstr(path, "A.002") != nullptr) {
        errno = open_error;
        return -1;
    }
    return real.open(path, flags, mode);
}

// Out of descriptors or memory a section may well be there: the run fails
// reading it instead of asking for it.
TEST(OpenSection, WantOfDescriptorsOrMemoryIsAReadErrorNotAPrompt)
{
    for (const int error : {EMFILE, ENFILE, ENOMEM, ENOENT}) {
        ScratchDir dir;
        fixtures::write_sections(dir, "A", "OUT", "abcdefgh", 3);
        open_error = error;
        ScopedCalls calls;
        calls->open = open_failing_section_2;
        const InProcessRun run = run_in_process(dir, plivanto_main, {"plivanto", "A.001"});
        const bool asks = error == ENOENT;
        EXPECT_EQ(run.out.find("Enter the section[ .002 ]") != std::string::npos, asks) << run.out;
        if (!asks) {
            EXPECT_TRUE(run.out.ends_with("\nError reading file : A.002\n")) << run.out;
        }
        EXPECT_EQ(run.status, 1) << error;
    }
}

// Another run replaces the rebuilt file the moment it takes its name.
int rename_then_replaced(const char* from, const char* to)
{
    const int result = real.rename(from, to);
    if (result == 0 && std::strcmp(to, "B.UUE") == 0) {
        const std::string other = "begin 644 abc.txt\n#>'EZ\n`\nend\n";  // "xyz"
        const int fd = real.open("other", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || real.write(fd, other.data(), other.size()) != static_cast<ssize_t>(other.size()) ||
            real.close(fd) != 0 || real.rename("other", "B.UUE") != 0) {
            return -1;
        }
    }
    return result;
}

// -u decodes the file the rebuild wrote and verified, through the
// descriptor it still holds, never whatever the name stands for later.
TEST(RebuiltFile, IsDecodedAsItWasWrittenNotByName)
{
    ScratchDir dir;
    fixtures::write_sections(dir, "B", "B.UUE", "begin 644 abc.txt\n#86)C\n`\nend\n", 2);
    ScopedCalls calls;
    calls->rename = rename_then_replaced;
    const InProcessRun run = run_in_process(dir, plivanto_main, {"plivanto", "-u", "B.001"});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(dir.read("abc.txt"), "abc");
}

}  // namespace
