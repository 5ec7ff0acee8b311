// The run's inputs: a name is one when it is the same file as a section
// read, or a numbered sibling of the sections' base, however it is spelt.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "plivanto/input_files.h"
#include "shared/file_ops.h"
#include "support/program_runner.h"

namespace {

struct InputFiles : testing::Test {
    InputFiles() { reset_input_files(); }
    ~InputFiles() override { reset_input_files(); }
    ScratchDir dir;
};

FileId id_of(const std::string& path)
{
    FileId id;
    EXPECT_TRUE(file_id_of_path(path.c_str(), id)) << path;
    return id;
}

TEST_F(InputFiles, ASectionReadIsAnInputUnderAnyName)
{
    dir.write("A.XYZ", "x");
    ASSERT_EQ(::link(dir.at("A.XYZ").c_str(), dir.at("other").c_str()), 0);
    note_section_base(dir.at("A").c_str());
    EXPECT_FALSE(is_input_file(dir.at("other").c_str()));
    note_input(id_of(dir.at("A.XYZ")));
    EXPECT_TRUE(is_input_file(dir.at("other").c_str()));
    EXPECT_FALSE(is_input_file(dir.at("absent").c_str()));
}

TEST_F(InputFiles, NumberedSiblingsOfTheBaseAreInputsThoughNotYetRead)
{
    for (const char* name : {"A.001", "A.002", "A.1000", "A.TXT", "AB.003"}) dir.write(name, name);
    note_section_base(dir.at("A").c_str());
    EXPECT_TRUE(is_input_file(dir.at("A.002").c_str()));
    EXPECT_TRUE(is_input_file(dir.at("A.1000").c_str()));
    EXPECT_FALSE(is_input_file(dir.at("A.TXT").c_str()));
    EXPECT_FALSE(is_input_file(dir.at("AB.003").c_str()));
}

TEST_F(InputFiles, AnUnlistableDirectoryMakesEveryExistingNameAnInput)
{
    dir.write("out", "x");
    // The base's directory does not exist: its siblings cannot be known.
    note_section_base(dir.at("gone/A").c_str());
    EXPECT_TRUE(is_input_file(dir.at("out").c_str()));
    EXPECT_FALSE(is_input_file(dir.at("absent").c_str()));
}

TEST_F(InputFiles, AResetForgetsTheRun)
{
    dir.write("A.001", "x");
    note_input(id_of(dir.at("A.001")));
    reset_input_files();
    note_section_base(dir.at("B").c_str());
    EXPECT_FALSE(is_input_file(dir.at("A.001").c_str()));
}

}  // namespace
