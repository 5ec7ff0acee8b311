/*
 * Passes a run's ordinary lines to the progress meter's printer, and drops them when the run is
 * quiet.
 */
#include "plivanto/run_report.h"

#include <cstdio>

#include "plivanto/combine_state.h"
#include "shared/failure.h"
#include "shared/progress.h"
#include "shared/text.h"

void say(const std::string& text)
{
    // A meter drawn meanwhile makes way for the line.
    if (!state.quiet) print_beside_meter("%s", text.c_str());
}

void report_size(const NewOutput& output)
{
    say(format("%s\n\n", rule));
    const int64_t size = output.size_so_far();
    // Checked outside say(), so a failed size query is reported even under quiet.
    if (size < 0) fail_writing(state.outfilename);
    say(format("Output file size : %lld\n", static_cast<long long>(size)));
}
