/*
 * Checks how a path splits into directory and entry, how a directory listing becomes the
 * identities or numbers of a stem's numbered files, and how those numbers let a loop over sections
 * skip gaps. The listing tests read real scratch directories, and a listing that fails is reported
 * as false, apart from an empty result. The gap tests fill a PresentSections by hand; its listed
 * flag decides whether its numbers count at all.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <vector>

#include "shared/file_ops.h"
#include "shared/listings.h"
#include "support/fake_calls.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

TEST(DirectoryOf, SplitsAtThePlatformsSeparatorOnly)
{
    EXPECT_EQ(native_directory_of("A"), ".");
    // Cutting at the slash would leave an empty name, so the root keeps it.
    EXPECT_EQ(native_directory_of("/A"), "/");
    EXPECT_EQ(native_directory_of("parts/sub/A"), "parts/sub");
    // Backslashes are ordinary characters here, so the whole string is one entry in the current
    // directory.
    EXPECT_EQ(native_directory_of("C:\\PARTS\\A"), ".");
    EXPECT_STREQ(native_entry_name_of("parts/sub/A"), "A");
    EXPECT_STREQ(native_entry_name_of("C:\\PARTS\\A"), "C:\\PARTS\\A");
}

TEST(NumberedFiles, ListsTheStemsNumberedFilesOnly)
{
    ScratchDir dir;
    // Any count of digits will do, but there must be at least one, nothing may follow them, and
    // the stem must match whole: AA.001 is not A's.
    for (const char* name : {"A.001", "A.1000", "A.7", "A.x", "A.", "A.001x", "B.001", "AA.001"}) dir.write(name, "x");
    std::vector<FileId> ids;
    ASSERT_TRUE(numbered_files_in(dir.path().c_str(), "A", ids));
    std::vector<FileId> expected;
    for (const char* name : {"A.001", "A.1000", "A.7"}) {
        FileId id;
        ASSERT_TRUE(file_id_of_path(dir.at(name).c_str(), id));
        expected.push_back(id);
    }
    // Equal sizes and each expected identity found leave no room for extras. Order is not
    // compared, as a directory lists its entries in no set order.
    ASSERT_EQ(ids.size(), expected.size());
    for (const FileId& id : expected) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end());
}

TEST(NumberedFiles, ADirectoryThatCannotBeListedIsAFailure)
{
    std::vector<FileId> ids;
    EXPECT_FALSE(numbered_files_in("/nonexistent-directory", "A", ids));
    ScratchDir dir;
    dir.write("A.001", "x");
    ScopedCalls calls;
    // The entries were read without trouble; an error on closing alone must still fail the
    // listing.
    calls->closedir = [](DIR* listing) {
        ::closedir(listing);
        errno = EIO;
        return -1;
    };
    EXPECT_FALSE(numbered_files_in(dir.path().c_str(), "A", ids));
}

TEST(SectionNumbers, AreSortedOnceEachAndWithinReach)
{
    ScratchDir dir;
    // A.001 and A.1 are both section 1, which is given once. 2147483647 is the largest int32_t;
    // the two numbers above it are left out, not wrapped round.
    for (const char* name : {"A.010", "A.001", "A.1", "A.7", "A.2147483647", "A.2147483648", "A.99999999999",
                             "A.x", "A.", "B.002", "AA.003"}) {
        dir.write(name, "x");
    }
    std::vector<int32_t> numbers = {42};  // replaced, not added to
    ASSERT_TRUE(section_numbers_in(dir.path().c_str(), "A", numbers));
    EXPECT_EQ(numbers, (std::vector<int32_t>{1, 7, 10, 2147483647}));
    EXPECT_FALSE(section_numbers_in("/nonexistent-directory", "A", numbers));
    // The numbers of the earlier call are gone, so a failed listing cannot pass for the last good
    // one.
    EXPECT_TRUE(numbers.empty());
}

}  // namespace

namespace {

TEST(PresentSections, AGapEndsBeforeTheNextSectionHeld)
{
    PresentSections present;
    present.listed = true;
    present.numbers = {1, 2, 7, 500};
    // From missing section 3 the next one held is 7, so the gap ends at 6.
    EXPECT_EQ(present.end_of_gap(3, 1000), 6);
    EXPECT_EQ(present.end_of_gap(8, 1000), 499);
    EXPECT_EQ(present.end_of_gap(501, 1000), 1000);
    EXPECT_EQ(present.end_of_gap(8, 300), 300);  // the next one lies past the last
    present.listed = false;
    // Without a listing the numbers are ignored, though 7 is still among them, and the gap runs to
    // the last section.
    EXPECT_EQ(present.end_of_gap(3, 1000), 1000);

    std::vector<int32_t> visited;
    present.listed = true;
    // Section 500 lies past the last, 100, and is not visited.
    for_present_sections(present, 100, [&](int32_t n) {
        visited.push_back(n);
        return true;
    });
    EXPECT_EQ(visited, (std::vector<int32_t>{1, 2, 7}));
    visited.clear();
    present.listed = false;
    // Unlisted, the numbers are tried one by one from 1 until the callback returns false; 3 is
    // recorded before it stops the loop.
    for_present_sections(present, 100, [&](int32_t n) {
        visited.push_back(n);
        return n < 3;
    });
    EXPECT_EQ(visited, (std::vector<int32_t>{1, 2, 3}));
}

}  // namespace
