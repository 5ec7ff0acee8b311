// Two runs at once for one set or one output, a bounded number of times:
// each run either finishes ("Done.") or is refused, and what is left is
// always exactly one run's work, never a mix of both.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/program_runner.h"
#include "support/section_fixtures.h"

namespace {

using namespace fixtures;

// Wine starts a program slowly: fewer tries there.
int tries()
{
    return under_wine() ? 6 : 60;
}

// Starts `second` and runs `first` meanwhile.
template <typename First, typename Second>
std::pair<RunResult, RunResult> run_both(First first, Second second)
{
    std::future<RunResult> other = std::async(std::launch::async, second);
    RunResult one = first();
    return {one, other.get()};
}

bool finished(const RunResult& result)
{
    return result.status == 0 && result.out.ends_with("\nDone.\n");
}

bool refused(const RunResult& result, const std::string& name)
{
    return result.status == 1 && result.out.ends_with("\nError writing file : " + name + "\n");
}

// The names in `dir` that start with `start`, each after a space.
std::string temporaries_in(const ScratchDir& dir, const std::string& start)
{
    std::string found;
    for (const std::string& name : dir.names()) {
        if (name.starts_with(start)) found += " " + name;
    }
    return found;
}

// ---- krovet: two cuts of one set ----

// The set's files in `dir` (data.NNN, data.Rnn) and their bytes.
std::map<std::string, std::string> set_in(const ScratchDir& dir)
{
    std::map<std::string, std::string> set;
    for (const std::string& name : dir.names()) {
        if (name.starts_with("data.") && name != "data.bin") set[name] = dir.read(name);
    }
    return set;
}

// The names alone, for a message: the bytes are random.
std::string names_of(const std::map<std::string, std::string>& set)
{
    std::string names;
    for (const auto& [name, bytes] : set) names += " " + name;
    return names;
}

struct Cut {
    std::vector<std::string> args;
    std::string input;  // standard input
};

RunResult run_cut(const ScratchDir& dir, const Cut& cut)
{
    return run_krovet(dir, cut.args, typing(cut.input));
}

// One cut with recovery sections from a file, one without from standard
// input, of different lengths: a mix would show as sections or recovery
// sections of both.
TEST(ConcurrentCuts, LeaveExactlyOneCutOfTheSet)
{
    std::mt19937 generator(41);
    const std::string first_data = random_bytes(60000, generator);
    const std::string second_data = random_bytes(35000, generator);
    const Cut first{{"-r", "2", "in/data.bin", "2k"}, ""};
    const Cut second{{"--name", "data.bin", "-", "2k"}, second_data};
    std::map<std::string, std::string> first_set;
    std::map<std::string, std::string> second_set;
    {
        ScratchDir alone;
        alone.make_dir("in");
        alone.write("in/data.bin", first_data);
        ASSERT_EQ(run_cut(alone, first).status, 0);
        first_set = set_in(alone);
        ScratchDir other;
        ASSERT_EQ(run_cut(other, second).status, 0);
        second_set = set_in(other);
    }
    ASSERT_TRUE(first_set.contains("data.R02") && first_set.size() > second_set.size() + 2);

    ScratchDir dir;
    dir.make_dir("in");
    dir.write("in/data.bin", first_data);
    int both = 0;
    for (int k = 0; k < tries(); ++k) {
        const auto [one, two] = run_both([&] { return run_cut(dir, first); }, [&] { return run_cut(dir, second); });
        ASSERT_TRUE(finished(one) || refused(one, "data.001")) << k << one.out;
        ASSERT_TRUE(finished(two) || refused(two, "data.001")) << k << two.out;
        ASSERT_TRUE(finished(one) || finished(two)) << k;
        both += finished(one) && finished(two) ? 1 : 0;
        const std::map<std::string, std::string> set = set_in(dir);
        if (!finished(two)) {
            ASSERT_TRUE(set == first_set) << k << names_of(set);
        }
        if (!finished(one)) {
            ASSERT_TRUE(set == second_set) << k << names_of(set);
        }
        ASSERT_TRUE(set == first_set || set == second_set) << k << names_of(set);
        ASSERT_EQ(temporaries_in(dir, ".krovet-"), "") << k;
        // plivanto rebuilds the set as the one cut it is.
        const RunResult rebuilt = run_plivanto(dir, {"data.001"});
        ASSERT_EQ(rebuilt.status, 0) << k << rebuilt.out;
        ASSERT_TRUE(dir.read("data.bin") == (set == first_set ? first_data : second_data)) << k;
    }
    // How many ran one after the other is the machine's business.
    RecordProperty("both_finished", both);
}

// ---- plivanto: two rebuilds of one output ----

// Two sets, in a/ and b/, that rebuild `out` here with different bytes (a
// name in lower case: where names are found whatever their case, the lock
// file is named after the lower case).
struct TwoSets {
    std::string first;
    std::string second;
};

TwoSets write_two_sets(const ScratchDir& dir)
{
    std::mt19937 generator(43);
    TwoSets sets{random_bytes(300000, generator), random_bytes(200000, generator)};
    dir.make_dir("a");
    dir.make_dir("b");
    write_checked_sections(dir, "a/X", "out", sets.first, 30);
    write_checked_sections(dir, "b/X", "out", sets.second, 20);
    return sets;
}

// With a lock file's name a killed run left and a killed run's temporary
// beside the output, or without: one run writes the output at a time, and whatever
// stands there after is one run's whole rebuild.
TEST(ConcurrentRebuilds, LeaveExactlyOneRebuildOfTheOutput)
{
    for (const bool leftovers : {false, true}) {
        ScratchDir dir;
        const TwoSets sets = write_two_sets(dir);
        const std::string lock = ".plivanto-" + hex_of(crc_of("out"));
        for (int k = 0; k < tries(); ++k) {
            if (leftovers) {
                dir.write(lock, "a killed run's temporary");
                dir.write(lock + ".2147483646", "a killed run's temporary");
            }
            const auto [one, two] = run_both([&] { return run_plivanto(dir, {"a/X.001"}); },
                                             [&] { return run_plivanto(dir, {"b/X.001"}); });
            ASSERT_TRUE(finished(one) || refused(one, "out")) << k << one.out;
            ASSERT_TRUE(finished(two) || refused(two, "out")) << k << two.out;
            ASSERT_TRUE(finished(one) || finished(two)) << k;
            const std::string after = dir.read("out");
            if (finished(one) && !finished(two)) {
                ASSERT_TRUE(after == sets.first) << k;
            }
            if (finished(two) && !finished(one)) {
                ASSERT_TRUE(after == sets.second) << k;
            }
            ASSERT_TRUE(after == sets.first || after == sets.second) << k;
            ASSERT_EQ(temporaries_in(dir, ".plivanto-"), "") << k << leftovers;
        }
    }
}

}  // namespace
