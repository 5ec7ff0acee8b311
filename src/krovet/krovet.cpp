#include "krovet/krovet.h"

#include <getopt.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "shared/console_text.h"
#include "shared/failure.h"
#include "shared/listings.h"
#include "shared/section.h"
#include "shared/section_layout.h"
#include "krovet/recovery_sizing.h"
#include "krovet/section_size.h"
#include "krovet/split.h"
#include "krovet/stream_split.h"
#include "shared/text.h"
#include "krovet/uuencoder.h"

namespace {

const char* const usage_text =
    "\nUsage : krovet [-u] [-r <count>] [--align|--no-align] [--name <name>]\n"
    "                [--] <file> <section size>\n"
    "        krovet -h|--help|--version\n";

void usage()
{
    std::printf("%s", usage_text);
}

void short_help()
{
    std::printf("\n%s\n", rule);
    std::printf("Krovet v1.0 : cuts a file into sections for plivanto\n");
    std::printf("%s\n", rule);
    std::printf("\nEvery section is at most <section size> bytes, header included;\n");
    std::printf("the size may end in k, m or g (1024, 1048576, 1073741824).\n");
    std::printf("Sections are written into the current directory.\n");
    std::printf("\nExample Usages :\n");
    std::printf("1) krovet GAME.EXE 1400k  - cut into GAME.001, GAME.002, ...\n");
    std::printf("2) krovet -u PHOTO.JPG 60k - uuencode, then cut into PHOTO.001, ...\n");
    std::printf("   (put back with plivanto GAME.001 or plivanto -u PHOTO.001)\n");
}

// What --help adds to the short help.
void newer_options()
{
    std::printf("\n%s\n", rule);
    std::printf("Options added since v1.0\n");
    std::printf("%s\n", rule);
    std::printf("\n1) krovet -r 2 GAME.EXE 1400k - also write GAME.R01, GAME.R02: any 2\n");
    std::printf("   lost or damaged sections of a group can be rebuilt\n");
    std::printf("2) krovet -r 10%% GAME.EXE 1400k - recovery sections for a tenth more\n");
    std::printf("3) krovet --align GAME.EXE 600k - payloads on 4 KiB blocks, which XFS\n");
    std::printf("   or Btrfs share rather than copy (by default from 1m, unless -u)\n");
    std::printf("4) krovet --no-align GAME.EXE 1400k - header and payload as before\n");
    std::printf("5) tar cf - DIR | krovet --name DIR.TAR - 1400k - cut standard input\n");
    std::printf("   into DIR.001, DIR.002, ...\n");
    std::printf("6) krovet --name MY_GAME.EXE \"MY GAME.EXE\" 1400k - cut a file under the\n");
    std::printf("   name its headers carry (they cannot carry a space)\n");
    std::printf("7) krovet GAME.EXE 1.5m - sizes as split takes them: K, M, G, T and\n");
    std::printf("   KiB, MiB, GiB, TiB are 1024s, KB, MB, GB, TB 1000s; decimals\n");
    std::printf("8) krovet -- -GAME.EXE 1400k - \"--\" ends the options\n");
    std::printf("9) krovet --version - show the version\n");
}

// What the command line asks for.
enum class Shown { nothing, short_help, long_help, version };

struct CommandLine {
    bool uuencode = false;
    const char* recovery = nullptr;  // -r's count
    const char* name = nullptr;      // --name's
    std::optional<bool> align;
    Shown shown = Shown::nothing;
    std::vector<const char*> operands;  // FILE and SIZE, when right
    std::string problem;                // the line that says what is wrong
};

// getopt_long's values for the long options, beyond every character.
enum : int { align_option = 256, no_align_option, name_option, help_option, version_option };

const option long_options[] = {
    {"align", no_argument, nullptr, align_option},
    {"no-align", no_argument, nullptr, no_align_option},
    {"name", required_argument, nullptr, name_option},
    {"help", no_argument, nullptr, help_option},
    {"version", no_argument, nullptr, version_option},
    {nullptr, 0, nullptr, 0},
};

// An option as its long name, or its letter, spells it.
std::string spelled(int value)
{
    for (const option& o : long_options) {
        if (o.name != nullptr && o.val == value) return std::string("--") + o.name;
    }
    return std::string("-") + static_cast<char>(value);
}

// What is wrong with `word`, which getopt_long refused, by the option it
// found there (`optopt`; 0 for a long one it knows no name of): its own
// messages are off.
std::string refusal(const char* word, int found)
{
    if (found == 'r' || found == name_option) return format("\nOption needs a value : %s\n", spelled(found).c_str());
    if (found >= align_option) return format("\nOption takes no value : %s\n", spelled(found).c_str());
    if (found != 0) return format("\nUnknown option : -%s\n", shown_name(std::string(1, static_cast<char>(found)).c_str()).c_str());
    std::string typed = word;
    typed = typed.substr(0, typed.find('='));
    int matches = 0;
    for (const option& o : long_options) {
        if (o.name != nullptr && std::string("--") + o.name != typed && (std::string("--") + o.name).starts_with(typed)) {
            ++matches;
        }
    }
    return format(matches > 1 ? "\nAmbiguous option : %s\n" : "\nUnknown option : %s\n", shown_name(typed.c_str()).c_str());
}

// True when the option `found` stands for was given before.
bool given(const CommandLine& line, int found)
{
    switch (found) {
    case 'u': return line.uuencode;
    case 'r': return line.recovery != nullptr;
    case name_option: return line.name != nullptr;
    case align_option: return line.align == true;
    case no_align_option: return line.align == false;
    default: return false;
    }
}

// Reads the options of argv[1, end) with getopt_long, in order, none
// after the first word that is not one ("+": never permuted, as krovet
// always read them, whatever POSIXLY_CORRECT says), "--" ending them; each
// at most once. Stops at the first problem, or at a help or version asked.
CommandLine read_options(int end, char** argv)
{
    CommandLine line;
    optind = 0;  // afresh: the entry may run more than once in a process
    opterr = 0;
    for (;;) {
        const int at = optind > 0 ? optind : 1;
        const int found = getopt_long(end, argv, "+:hur:", long_options, nullptr);
        if (found == -1) break;
        if (given(line, found)) {
            line.problem = format("\nOption given twice : %s\n", spelled(found).c_str());
            return line;
        }
        switch (found) {
        case 'u': line.uuencode = true; break;
        case 'r': line.recovery = optarg; break;
        case name_option: line.name = optarg; break;
        case align_option:
        case no_align_option:
            if (line.align) {
                line.problem = "\nOnly one of --align and --no-align may be given\n";
                return line;
            }
            line.align = found == align_option;
            break;
        case 'h': line.shown = Shown::short_help; return line;
        case help_option: line.shown = Shown::long_help; return line;
        case version_option: line.shown = Shown::version; return line;
        default:
            if (optopt == '?') {
                line.shown = Shown::short_help;  // "-?", as at the start
                return line;
            }
            line.problem = refusal(argv[at], optopt);
            return line;
        }
    }
    for (int k = optind; k < end; ++k) line.operands.push_back(argv[k]);
    return line;
}

// Where the options ended as krovet read them before, or 0 where that
// reading did not give options, FILE and SIZE: only the options' own
// words, each once, and "-r", "--name", "--align" and "--no-align" only
// where FILE and SIZE still follow. Such a line keeps its meaning ("krovet
// -r 1k" cuts a file named "-r"); getopt_long reads every other.
int end_of_options_as_before(int argc, char** argv)
{
    bool uuencode = false;
    bool recovery = false;
    bool name = false;
    bool align = false;
    int at = 1;
    for (;;) {
        const std::string word = at < argc ? argv[at] : "";
        if (word == "-u" && !uuencode) {
            uuencode = true;
            ++at;
        } else if (word == "-r" && !recovery && at + 3 < argc) {
            recovery = true;
            at += 2;
        } else if (word == "--name" && !name && at + 3 < argc) {
            name = true;
            at += 2;
        } else if ((word == "--align" || word == "--no-align") && !align && at + 2 < argc) {
            align = true;
            ++at;
        } else {
            break;
        }
    }
    return argc == at + 2 ? at : 0;
}

CommandLine read_command_line(int argc, char** argv)
{
    const int end = end_of_options_as_before(argc, argv);
    if (end > 0) {
        CommandLine line = read_options(end, argv);
        line.operands = {argv[end], argv[end + 1]};
        return line;
    }
    CommandLine line = read_options(argc, argv);
    if (!line.problem.empty() || line.shown != Shown::nothing) return line;
    if (line.operands.empty()) {
        line.problem = "\nMissing file and section size\n";
    } else if (line.operands.size() == 1) {
        line.problem = format("\nMissing section size after : %s\n", shown_name(line.operands[0]).c_str());
    } else if (line.operands.size() > 2) {
        line.problem = format("\nUnexpected argument after the section size : %s\n", shown_name(line.operands[2]).c_str());
    }
    return line;
}

int dispatch(int argc, char** argv)
{
    if (argc < 2) {
        usage();
        return 0;
    }
    // The first word alone, whatever follows, as always.
    const std::string first = argv[1];
    CommandLine line;
    if (first == "-h" || first == "-?") {
        line.shown = Shown::short_help;
    } else if (first == "--help") {
        line.shown = Shown::long_help;
    } else if (first == "--version") {
        line.shown = Shown::version;
    } else {
        line = read_command_line(argc, argv);
    }
    switch (line.shown) {
    case Shown::short_help:
        short_help();
        usage();
        return 0;
    case Shown::long_help:
        short_help();
        newer_options();
        usage();
        return 0;
    case Shown::version: std::printf("krovet %s\n", PLIVANTO_VERSION); return 0;
    case Shown::nothing: break;
    }
    if (!line.problem.empty()) fail(1, line.problem + usage_text);

    SplitJob job;
    job.input = line.operands[0];
    job.standard_input = job.input == "-";
    // Standard input has no name of its own to give its sections.
    if (job.standard_input && line.name == nullptr) {
        fail(1, "\nStandard input (-) is cut only under a name: krovet --name NAME - <section size>\n");
    }
    job.uuencode = line.uuencode;
    if (line.recovery != nullptr) {
        const std::optional<RecoveryRequest> request = parse_recovery_count(line.recovery);
        if (!request) fail(1, format("\nInvalid recovery count : %s\n", line.recovery));
        job.recovery = *request;
    }
    const std::optional<uint64_t> size = parse_section_size(line.operands[1]);
    if (!size) fail(1, format("\nInvalid section size : %s\n", shown_name(line.operands[1]).c_str()) + usage_text);
    job.section_size = *size;
    // Uuencoded text is decoded, not kept, after the rebuild: no block of
    // it is ever shared, so its sections stay unpadded unless asked.
    job.aligned = line.align.value_or(!line.uuencode && job.section_size >= aligned_by_default_from);

    // The name the set carries: --name's, for standard input or a file
    // (whose own may hold what a header cannot), or the file's own.
    if (line.name != nullptr) {
        job.named = true;
        if (native_entry_name_of(line.name) != std::string(line.name)) {
            fail(1, format("\n--name takes a file name, not a path : %s\n", shown_name(line.name).c_str()));
        }
        if (job.standard_input) job.input = line.name;
    }
    const std::string file_name = line.name != nullptr ? line.name : native_entry_name_of(job.input.c_str());
    // Where ':' and '\\' are a name's own characters, plivanto, reading names
    // the MS-DOS way, would take only what follows the last of them.
    if (file_name != last_dos_component(file_name.c_str())) {
        fail(1, format("\nFile name holds ':' or '\\', which plivanto would take for a directory : %s\n",
                       file_name.c_str()));
    }
    if (is_unusable_file_name(file_name.c_str())) {
        fail(1, format("\nNot a file name : %s\n", (line.name != nullptr ? file_name : job.input).c_str()));
    }
    if (!fits_header_field(file_name)) {
        fail(1, format("\nFile name holds whitespace or ';', which a section header cannot carry : %s\n",
                       file_name.c_str()));
    }
    // plivanto refuses such a name, so the set could never be rebuilt.
    if (has_control_byte(file_name.c_str())) {
        fail(1, format("\nFile name holds a control character : %s\n", shown_name(file_name.c_str()).c_str()));
    }
    // The begin line "begin 644 NAME" must fit in the 78 characters that
    // plivanto reads of it.
    if (job.uuencode && file_name.size() > max_begin_name_length) {
        fail(1, format("\nFile name too long for a begin line (over %d characters) : %s\n",
                       static_cast<int>(max_begin_name_length), file_name.c_str()));
    }
    job.name = file_name;
    job.base = file_name.substr(0, base_name_length(file_name.c_str()));
    job.header_name = job.uuencode ? job.base + ".UUE" : file_name;
    // Windows keeps such names for devices and streams: a set cut here
    // rebuilds everywhere else, but not there.
    for (const std::string& name : {job.header_name, file_name}) {
        if (windows_reserves_name(name.c_str())) {
            std::printf("Warning : Windows refuses the file name : %s\n", name.c_str());
            break;
        }
    }
    if (job.standard_input) {
        split_stream(job);
    } else {
        split(job);
    }
    return 0;
}

}  // namespace

int krovet_main(int argc, char** argv)
{
    return run_reporting_failures(dispatch, argc, argv);
}
