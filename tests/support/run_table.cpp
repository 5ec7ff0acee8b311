/*
 * Plays one case from start to end: directories and files are laid out, plivanto runs on them,
 * then its output, status and remaining files are compared.
 */
#include "support/run_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/program_runner.h"

namespace table {

void run(const Case& c)
{
    SCOPED_TRACE(c.title);
    ScratchDir dir;
    for (const auto& d : c.dirs) dir.make_dir(d);
    for (const auto& f : c.files) dir.write(f.name, f.bytes);

    const RunResult result = run_plivanto(dir, c.args, typing(c.input));

    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
    fixtures::expect_files(dir, c.expect, c.absent);
    // The inputs are read, never changed, whatever the run's end.
    for (const auto& f : c.files) {
        // An input also listed in `expect` may have been replaced by the run; expect_files has
        // already compared it.
        const bool expected = std::any_of(c.expect.begin(), c.expect.end(), [&](const File& e) { return e.name == f.name; });
        if (expected) continue;
        // Checked first because read throws on a missing file.
        if (!dir.exists(f.name)) {
            ADD_FAILURE() << f.name << " is gone";
            continue;
        }
        EXPECT_EQ(dir.read(f.name), f.bytes) << f.name;
    }
    for (const std::string& name : dir.names()) EXPECT_FALSE(name.starts_with(".plivanto-")) << name;
}

}  // namespace table
