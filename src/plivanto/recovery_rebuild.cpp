#include "plivanto/recovery_rebuild.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "plivanto/combine_state.h"
#include "plivanto/run_report.h"
#include "plivanto/section_prompt.h"
#include "shared/byte_buffer.h"
#include "shared/console_text.h"
#include "shared/copy_engine.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/progress.h"
#include "shared/section.h"

std::string checksum_error_lines(const std::vector<std::string>& names)
{
    std::string lines;
    for (const std::string& name : names) {
        lines += format("\nChecksum error in section : %s\n", shown_name(name.c_str()).c_str());
    }
    return lines;
}

std::string repair_failure(const RepairResult& result)
{
    std::string lines = checksum_error_lines(result.unrepaired);
    for (const std::string& name : result.foreign) {
        lines += format("\nRecovery section from another cut : %s\n", shown_name(name.c_str()).c_str());
    }
    if (!result.undecided.empty()) {
        std::string names;
        for (const std::string& name : result.undecided) names += (names.empty() ? "" : ", ") + shown_name(name.c_str());
        return lines + format("\nRecovery sections disagree, and no sound section tells which holds : %s\n", names.c_str());
    }
    if (!result.mismatch.empty()) {
        return lines + format("\nRepaired file does not match the check value of section : %s\n",
                              shown_name(result.mismatch.c_str()).c_str());
    }
    if (result.lost == 0 && !lines.empty()) return lines;
    return lines + format("\nToo few recovery sections : %d lost or damaged, %d to rebuild them from\n", result.lost,
                          result.recoverable);
}

// The repaired file's bytes after those sent already, to standard output.
namespace {

void send_rest(NewOutput& scratch, const NewOutput& output)
{
    ByteBuffer<unsigned char> block(copy_block_size);
    const FileHandle repaired = scratch.commit_keeping_open();
    const int64_t size = get_filesize(repaired.fd());
    if (size < 0 || !seek_to(repaired.fd(), bytes_sent())) fail_reading(state.outfilename);
    copy_to_end_or_fail(repaired.fd(), output.fd(), block, state.outfilename, state.outfilename);
    set_sent(size);
}

}  // namespace

// The sections, read again where they are sound and rebuilt where not,
// once a section is to be rebuilt or was found damaged: "Processing" lines
// for the sections after `shown_after`, then the report.
void rebuild_with_recovery(const NewOutput& output, CopyFindings& findings, const std::string& set_name,
                           int32_t last, int32_t shown_after)
{
    const RecoverySet& recovery = findings.recovery();
    RepairSources sources;
    sources.built_name = [](int32_t number) { return section_file_name(state.infilename, number); };
    sources.name_of = [&](int32_t number) -> std::string {
        if (number == findings.lost) return "";
        if (number <= findings.read_through) return name_read_for(findings, state.infilename, number);
        std::string built = built_section_name(state.infilename, number);
        FileHandle file;
        FileInfo info;
        // Anything under the name is the repair's to judge.
        if (open_to_read(built.c_str(), file, info) != Opened::missing) return built;
        // Past the section lost the chain does not follow on: a found file
        // is taken on its own check value, and the repair checks it again.
        std::string found = findings.search.find(number, nullptr);
        if (!found.empty() && found.size() < static_cast<size_t>(name_buffer_size)) return found;
        if (rebuilt_unasked(findings, number, built.c_str())) return "";
        char extension[extension_buffer_size];
        get_extension(number, extension);
        const PromptAnswer answer = ask_for_section(built.c_str(), extension, could_rebuild(recovery, {number}));
        return answer.rebuild ? "" : answer.path;
    };
    // On a second pass only the sections asked for after all are shown:
    // every other one was, on the first.
    std::vector<int32_t> asked_after_all;
    sources.shown = [&](int32_t number, const std::string& name) {
        const bool again = !asked_after_all.empty();
        const bool asked =
            std::find(asked_after_all.begin(), asked_after_all.end(), number) != asked_after_all.end();
        if (again ? asked : number > shown_after) {
            say(format("Processing %s ...\n", shown_name(name.c_str()).c_str()));
        }
    };
    // Standard output takes no bytes out of order: the repair writes a
    // scratch file, whose bytes after those gone out already follow them.
    std::optional<NewOutput> scratch;
    if (output.destination() == Destination::standard_output) scratch.emplace(state.outfilename, Destination::scratch);
    const int repaired = scratch ? scratch->fd() : output.fd();
    RepairResult result = repair_into(repaired, recovery, set_name, last, sources);
    if (!result.whole && result.lost > result.recoverable && !findings.unasked.empty()) {
        // Damage found past the sections not found leaves too few to
        // rebuild them all: whoever answers the prompt may have them.
        asked_after_all = findings.unasked;
        std::string names;
        for (const int32_t number : asked_after_all) {
            names += (names.empty() ? "" : ", ") + shown_name(section_file_name(state.infilename, number).c_str());
        }
        print_beside_meter("\nToo few recovery sections, with the damage found since, to rebuild unasked : %s\n",
                           names.c_str());
        findings.unasked.clear();
        findings.lost = 0;
        result = repair_into(repaired, recovery, set_name, last, sources);
    }
    if (scratch && result.whole) send_rest(*scratch, output);
    report_size(output);
    if (!result.whole) fail(1, repair_failure(result));
    for (const RepairedSection& section : result.repaired) {
        std::printf("Repaired section : %s (%s)\n", shown_name(section.name.c_str()).c_str(), section.why);
    }
    for (const std::string& name : result.foreign) {
        std::printf("Recovery section from another cut : %s\n", shown_name(name.c_str()).c_str());
    }
}

