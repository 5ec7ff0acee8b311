#include "krovet/krovet.h"

#include <cstdio>
#include <optional>
#include <string>

#include "shared/console_text.h"
#include "shared/failure.h"
#include "shared/listings.h"
#include "shared/section.h"
#include "krovet/recovery_sizing.h"
#include "krovet/section_size.h"
#include "krovet/split.h"
#include "krovet/stream_split.h"
#include "shared/text.h"
#include "krovet/uuencoder.h"

namespace {

void usage()
{
    std::printf("\nUsage : krovet [-u] <file> <section size>\n");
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
    std::printf("6) krovet --version - show the version\n");
}

int dispatch(int argc, char** argv)
{
    if (argc < 2) {
        usage();
        return 0;
    }
    const std::string first = argv[1];
    if (first == "-h" || first == "-?") {
        short_help();
        usage();
        return 0;
    }
    if (first == "--help") {
        short_help();
        newer_options();
        usage();
        return 0;
    }
    if (first == "--version") {
        std::printf("krovet %s\n", PLIVANTO_VERSION);
        return 0;
    }
    // Options come before FILE and SIZE, in any order, each at most once;
    // "-r" and "--name" take the next word, and only where FILE and SIZE
    // still follow it, so a file named "-r" is cut as before; so are
    // "--align" and "--no-align" (one of them), files that were cut by
    // those names before.
    bool uuencode = false;
    const char* recovery = nullptr;
    const char* stream_name = nullptr;
    std::optional<bool> align;
    int at = 1;
    for (;;) {
        const std::string option = at < argc ? argv[at] : "";
        if (option == "-u" && !uuencode) {
            uuencode = true;
            ++at;
        } else if (option == "-r" && recovery == nullptr && at + 3 < argc) {
            recovery = argv[at + 1];
            at += 2;
        } else if (option == "--name" && stream_name == nullptr && at + 3 < argc) {
            stream_name = argv[at + 1];
            at += 2;
        } else if ((option == "--align" || option == "--no-align") && !align && at + 2 < argc) {
            align = option == "--align";
            ++at;
        } else {
            break;
        }
    }
    if (argc != at + 2) {
        usage();
        return 1;
    }
    SplitJob job;
    job.input = argv[at];
    job.standard_input = job.input == "-";
    // Standard input has no name of its own to give its sections.
    if (job.standard_input && stream_name == nullptr) {
        fail(1, "\nStandard input (-) is cut only under a name: krovet --name NAME - <section size>\n");
    }
    if (!job.standard_input && stream_name != nullptr) {
        fail(1, format("\n--name names standard input (-) only, not a file : %s\n", job.input.c_str()));
    }
    job.uuencode = uuencode;
    if (recovery != nullptr) {
        const std::optional<RecoveryRequest> request = parse_recovery_count(recovery);
        if (!request) fail(1, format("\nInvalid recovery count : %s\n", recovery));
        job.recovery = *request;
    }
    const std::optional<uint64_t> size = parse_section_size(argv[at + 1]);
    if (!size) fail(1, format("\nInvalid section size : %s\n", argv[at + 1]));
    job.section_size = *size;
    // Uuencoded text is decoded, not kept, after the rebuild: no block of
    // it is ever shared, so its sections stay unpadded unless asked.
    job.aligned = align.value_or(!uuencode && job.section_size >= aligned_by_default_from);

    // Cut as if it were a file called NAME, in the current directory.
    if (job.standard_input) {
        job.input = stream_name;
        if (native_entry_name_of(stream_name) != job.input) {
            fail(1, format("\n--name takes a file name, not a path : %s\n", shown_name(stream_name).c_str()));
        }
    }
    const std::string file_name = native_entry_name_of(job.input.c_str());
    // Where ':' and '\\' are a name's own characters, plivanto, reading names
    // the MS-DOS way, would take only what follows the last of them.
    if (file_name != last_dos_component(file_name.c_str())) {
        fail(1, format("\nFile name holds ':' or '\\', which plivanto would take for a directory : %s\n",
                       file_name.c_str()));
    }
    if (is_unusable_file_name(file_name.c_str())) fail(1, format("\nNot a file name : %s\n", job.input.c_str()));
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
    if (uuencode && file_name.size() > max_begin_name_length) {
        fail(1, format("\nFile name too long for a begin line (over %d characters) : %s\n",
                       static_cast<int>(max_begin_name_length), file_name.c_str()));
    }
    job.base = file_name.substr(0, base_name_length(file_name.c_str()));
    job.header_name = uuencode ? job.base + ".UUE" : file_name;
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
