// The directory in memory that the fuzz targets run in must be one the
// programs cannot tell from the disk: the same runs there and in a scratch
// directory print the same, end the same and leave the same files.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "krovet/krovet.h"
#include "memory_files.h"
#include "plivanto/plivanto.h"
#include "support/in_process.h"
#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

// Where a case writes its starting files: the disk or the memory.
struct Files {
    std::function<void(const std::string&, const std::string&)> write;
};

// Moves a file between two runs, as `mv` would, wherever the programs see
// files now.
int move_program(int, char** argv)
{
    if (memory_files::active()) return memory_files::rename(argv[1], argv[2]) ? 0 : 1;
    return std::rename(argv[1], argv[2]) == 0 ? 0 : 1;
}

struct Step {
    int (*program)(int, char**);
    std::vector<std::string> args;
};

struct Case {
    const char* title;
    std::function<void(const Files&)> prepare;
    std::vector<Step> steps;
    std::vector<int> statuses;  // what each step must end with
};

struct Outcome {
    std::vector<InProcessRun> runs;
    std::map<std::string, std::string> files;
};

Outcome on_disk(const Case& c)
{
    const ScratchDir dir;
    c.prepare(Files{[&](const std::string& name, const std::string& bytes) { dir.write(name, bytes); }});
    Outcome outcome;
    for (const Step& step : c.steps) outcome.runs.push_back(run_in_process(dir, step.program, step.args));
    for (const std::string& name : dir.names()) outcome.files[name] = dir.read(name);
    return outcome;
}

Outcome in_memory(const Case& c)
{
    const ScratchDir dir;  // the current directory during the runs: nothing may reach it
    Outcome outcome;
    {
        const memory_files::Installed installed;
        c.prepare(Files{memory_files::write});
        for (const Step& step : c.steps) outcome.runs.push_back(run_in_process(dir, step.program, step.args));
        for (const std::string& name : memory_files::names()) {
            EXPECT_TRUE(memory_files::read(name, outcome.files[name])) << name;
        }
        EXPECT_EQ(memory_files::open_handles(), 0U) << "left open";
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{}) << "reached the disk";
    EXPECT_FALSE(memory_files::active());
    return outcome;
}

std::vector<std::string> names_of(const std::map<std::string, std::string>& files)
{
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& entry : files) names.push_back(entry.first);
    return names;
}

void three_sections(const Files& files)
{
    fixtures::write_sections(files, "A", "OUT.BIN", all_byte_values(3), 3);
}

// Larger than the copy block, so that the CRC is read beside the copy, on
// a thread of its own.
void large_input(const Files& files)
{
    files.write("IN.BIN", all_byte_values(2800));
}

const std::vector<Case> cases = {
    {"three sections", three_sections, {{plivanto_main, {"plivanto", "A.001"}}}, {0}},
    {"three sections checked", three_sections, {{plivanto_main, {"plivanto", "--check", "A.001"}}}, {0}},
    // Enough sections with check values that they are read ahead, on
    // threads of their own.
    {"forty sections with check values",
     [](const Files& files) { fixtures::write_checked_sections(files, "A", "OUT.BIN", all_byte_values(20), 40); },
     {{plivanto_main, {"plivanto", "A.001"}}},
     {0}},
    {"the output named as a section",
     [](const Files& files) { fixtures::write_sections(files, "A", "A.002", "abcdef", 3); },
     {{plivanto_main, {"plivanto", "A.001"}}},
     {1}},
    {"cut and rebuilt",
     large_input,
     {{krovet_main, {"krovet", "IN.BIN", "300000"}},
      {move_program, {"mv", "IN.BIN", "ORIGINAL"}},
      {plivanto_main, {"plivanto", "IN.001"}}},
     {0, 0, 0}},
    {"cut uuencoded and decoded",
     large_input,
     {{krovet_main, {"krovet", "-u", "IN.BIN", "200000"}},
      {move_program, {"mv", "IN.BIN", "ORIGINAL"}},
      {plivanto_main, {"plivanto", "-u", "IN.001"}}},
     {0, 0, 0}},
};

TEST(MemoryFiles, RunsAsOnDisk)
{
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const Outcome disk = on_disk(c);
        const Outcome memory = in_memory(c);
        ASSERT_EQ(disk.runs.size(), c.statuses.size());
        ASSERT_EQ(memory.runs.size(), c.statuses.size());
        for (size_t k = 0; k < c.statuses.size(); ++k) {
            EXPECT_EQ(disk.runs[k].status, c.statuses[k]) << "step " << k << ": " << disk.runs[k].out;
            EXPECT_EQ(memory.runs[k].status, disk.runs[k].status) << "step " << k;
            EXPECT_EQ(memory.runs[k].out, disk.runs[k].out) << "step " << k;
        }
        EXPECT_EQ(names_of(memory.files), names_of(disk.files));
        EXPECT_FALSE(disk.files.empty());
        for (const auto& [name, bytes] : disk.files) {
            const auto found = memory.files.find(name);
            // Files of a few hundred kilobytes: a diff of them would only bury the name.
            if (found != memory.files.end()) {
                EXPECT_TRUE(found->second == bytes)
                    << name << ": " << found->second.size() << " bytes in memory, " << bytes.size() << " on disk";
            }
        }
    }
}

}  // namespace
