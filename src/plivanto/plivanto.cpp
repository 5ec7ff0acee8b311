/*
 * Turns the command line into one run of the program. plivanto_main hands dispatch to
 * run_reporting_failures, so a failure raised anywhere below ends up there and no step here
 * returns an error of its own. dispatch clears the state shared with the rest of the program,
 * strips the options that may stand anywhere, and then chooses the mode from the first word left.
 * The stripping helpers rewrite argv in place and leave their findings in search_settings and
 * state, which the chosen mode works from. The help functions only print and need none of that
 * state.
 */
#include "plivanto/plivanto.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "plivanto/check.h"
#include "plivanto/combine.h"
#include "plivanto/combine_state.h"
#include "plivanto/heal.h"
#include "plivanto/input_files.h"
#include "plivanto/raw_join.h"
#include "plivanto/section_search.h"
#include "shared/failure.h"
#include "shared/process.h"
#include "shared/progress.h"
#include "shared/text.h"
#include "plivanto/uudecoder.h"

void help()
{
    std::printf("\n%s ", "Usage :");
    std::printf("%s ", "plivanto");
    std::printf("( %s ", "MSDOS");
    std::printf("%s ) ", "v1.0");
    std::printf("%s ", "");
    std::printf("%s\n", "-u <1st section file>");
}

void extra()
{
    std::printf("\n%s\n", rule);
    std::printf("Plivanto v1.0 : combines krovetted file sections\n");
    std::printf("%s\n", rule);
    std::printf("\nFeatures :\n");
    std::printf("Plivanto will get the required information from the very first\n");
    std::printf("section of a series of krovetted file sections. Then it will\n");
    std::printf("automatically find the other sections and finally combine all\n");
    std::printf("of them into a predefined original file\n");
    std::printf("\nSpecial :\n");
    std::printf("1) Plivanto will prompt for missing section if\n");
    std::printf("   one does not exist in the current directory.\n");
    std::printf("2) Plivanto \"-u\" will combine sections of krovetted\n");
    std::printf("   uuencoded sections and uudecode the result file.\n");
    std::printf("\nExample Usages :\n");
    std::printf("1) plivanto A.001  - combine all A.00* into predefined original file\n");
    std::printf("2) plivanto -u B.001 - combine all B.00* into B.UUE, then uudecode it\n");
}

void newer_options()
{
    std::printf("\n%s\n", rule);
    std::printf("Options added since v1.0\n");
    std::printf("%s\n", rule);
    std::printf("\n1) plivanto --check A.001 - check all A.00*, write nothing:\n");
    std::printf("   ok, damaged, missing or foreign, section by section\n");
    std::printf("2) plivanto --check -u B.001 - also whether B.UUE would uudecode\n");
    std::printf("3) plivanto --check-tsv A.001 - the same, as tab-separated rows\n");
    std::printf("   (--check-json A.001: as one JSON document)\n");
    std::printf("4) plivanto --raw C.001 - combine headerless pieces C.001, C.002, ...\n");
    std::printf("   (split -d, 7-Zip volumes) into C\n");
    std::printf("5) plivanto --heal A.001 - write lost or damaged sections of the set\n");
    std::printf("   again from its recovery sections, as krovet wrote them\n");
    std::printf("6) plivanto A.001 --search DIR - also take sections found in DIR\n");
    std::printf("   by their headers, whatever their names\n");
    std::printf("7) plivanto -c A.001 | tar x - the file to standard output,\n");
    std::printf("   the report to standard error; also with -u and --raw\n");
    std::printf("8) plivanto -q A.001 - tell only what goes wrong\n");
    std::printf("9) plivanto --version - show the version\n");

}

namespace {

void take_first_section_name(const char* argument)
{
    if (!set_infilename(argument)) fail(1, "\nFile name too long (over 255 characters). Program terminated.\n");
}

// The file named at `at`, after the option: there, and short enough for
// a name.
const char* file_argument(int argc, char** argv, int at)
{
    if (argc <= at) fail(1, "\nNo input file specified. Exit.\n");
    // The terminating NUL needs room as well, so a name of exactly name_buffer_size characters is
    // already refused.
    if (std::strlen(argv[at]) >= name_buffer_size) {
        fail(1, "\nFile name too long (over 255 characters). Program terminated.\n");
    }
    return argv[at];
}

// --check A.001, --check -u B.001, and the same with --check-tsv and
// --check-json.
int check_set(int argc, char** argv, CheckFormat format)
{
    // With -u the name moves from argv[2] to argv[3]. For "--check -u" alone argc is 3, so
    // file_argument is asked for index 3 and reports that no input file was given.
    const bool uudecode = argc > 2 && std::strcmp(argv[2], "-u") == 0;
    return do_check(file_argument(argc, argv, uudecode ? 3 : 2), uudecode, format);
}

// --raw PIECE: numbered pieces without headers, joined as bytes.
int join_raw(int argc, char** argv)
{
    return do_raw_join(file_argument(argc, argv, 2));
}

// Takes every `--search PATH` out of the command line, wherever it
// stands, into the search's paths; returns the count of what is left.
int take_search_paths(int argc, char** argv)
{
    // Paths left by an earlier run in the same process must not be searched again.
    search_settings = SearchSettings{};
    // Slot 0 keeps the program name. kept never passes k, so compacting in place overwrites no
    // argument still to be read. For "plivanto A.001 --search DIR" argc goes from 4 to 2.
    int kept = 1;
    for (int k = 1; k < argc; ++k) {
        if (std::strcmp(argv[k], "--search") != 0) {
            argv[kept++] = argv[k];
            continue;
        }
        if (k + 1 >= argc) fail(1, "\nNo search path specified. Exit.\n");
        // The word after --search is taken whatever it looks like: in "--search -q" the -q is a
        // path, and never reaches take_run_flags.
        search_settings.paths.emplace_back(argv[++k]);
    }
    return kept;
}

// --heal FIRST: the set's own lost or damaged files written again.
int heal_set(int argc, char** argv)
{
    return do_heal(file_argument(argc, argv, 2));
}

// Takes -c/--stdout and -q/--quiet out of the command line, wherever they
// stand; returns the count of what is left.
int take_run_flags(int argc, char** argv)
{
    // Same compaction as in take_search_paths. "plivanto -q -u B.001" becomes "plivanto -u B.001",
    // so dispatch finds the mode in argv[1]. Slots beyond the returned count still hold old
    // pointers, so callers must go by that count.
    int kept = 1;
    for (int k = 1; k < argc; ++k) {
        const std::string_view argument = argv[k];
        if (argument == "-c" || argument == "--stdout") {
            state.to_stdout = true;
        } else if (argument == "-q" || argument == "--quiet") {
            state.quiet = true;
        } else {
            argv[kept++] = argv[k];
        }
    }
    return kept;
}

// With -c the file's bytes alone go to standard output, and the report to
// standard error; never onto a terminal.
void take_standard_output()
{
    // On taken the run goes on with state.data_out as the descriptor for the file's bytes; both
    // other results end it before any output is made.
    switch (take_standard_output_for_data(state.data_out)) {
    case DataOutput::taken:
        return;
    case DataOutput::terminal:
        fail(1, "\nStandard output is a terminal : the file is not written there (-c wants a pipe or a file). "
                "Program terminated.\n",
             Channel::standard_error);
    case DataOutput::failed:
        fail(1, "\nError writing file : standard output\n", Channel::standard_error);
    }
}

int dispatch(int argc, char** argv)
{
    // The resets come first because the two helpers below write into the state: resetting after
    // them would lose -c and -q.
    reset_state();
    reset_input_files();
    argc = take_search_paths(argc, argv);
    argc = take_run_flags(argc, argv);
    hide_meters(state.quiet);
    // argc is now the count of what is left, so "plivanto -q" alone also gets the usage line and
    // status 0.
    if (argc < 2) {
        help();
        return 0;
    }
    const char* first = argv[1];
    if (std::strcmp(first, "-?") == 0 || std::strcmp(first, "-h") == 0) {
        extra();
        help();
        return 0;
    }
    // Unlike -? and -h, this also prints the options added since v1.0.
    if (std::strcmp(first, "--help") == 0) {
        extra();
        newer_options();
        help();
        return 0;
    }
    if (std::strcmp(first, "--version") == 0) {
        std::printf("plivanto %s\n", PLIVANTO_VERSION);
        return 0;
    }
    // Only a rebuild writes a file that could go to standard output.
    if (state.to_stdout && std::strcmp(first, "--heal") == 0) {
        // Refused before take_standard_output runs, while standard output is still as the caller
        // gave it.
        fail(1, "\n--heal writes the set's own files, never to standard output. Exit.\n");
    }
    // Comparing 7 characters covers --check, --check-tsv and --check-json at once: their findings
    // are the output, so -c does not redirect standard output for them. The help and version
    // branches have already returned.
    if (state.to_stdout && std::strncmp(first, "--check", 7) != 0) take_standard_output();
    if (std::strcmp(first, "--check") == 0) return check_set(argc, argv, CheckFormat::people);
    if (std::strcmp(first, "--check-tsv") == 0) return check_set(argc, argv, CheckFormat::tab_separated);
    if (std::strcmp(first, "--check-json") == 0) return check_set(argc, argv, CheckFormat::json);
    if (std::strcmp(first, "--raw") == 0) return join_raw(argc, argv);
    if (std::strcmp(first, "--heal") == 0) return heal_set(argc, argv);
    if (std::strcmp(first, "-u") == 0) {
        // Set before do_combine, so that the flag is in the shared state while the sections are
        // being combined.
        state.uudecode = 1;
        if (argc < 3) fail(1, "\nNo input file specified. Exit.\n");
        take_first_section_name(argv[2]);
        do_combine();
        // Decoding needs the combined result, so it must follow do_combine; a failure there leaves
        // dispatch and this call is not reached.
        do_uudecode();
        return 0;
    }
    // A first word that matched no mode is taken as a file name, even when it begins with a dash.
    take_first_section_name(first);
    do_combine();
    return 0;
}

}  // namespace

int plivanto_main(int argc, char** argv)
{
    return run_reporting_failures(dispatch, argc, argv);
}
