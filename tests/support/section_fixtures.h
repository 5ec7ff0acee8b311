// Section files and report texts as the program writes and reads them.
#pragma once

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/case_title.h"
#include "support/program_runner.h"

namespace fixtures {

inline const std::string rule(65, '=');

// plivanto's help text as v1.0 printed it, before the usage line.
inline const std::string plivanto_help_text =
        "\n" + rule + "\nPlivanto v1.0 : combines krovetted file sections\n" + rule + "\n"
        "\nFeatures :\n"
        "Plivanto will get the required information from the very first\n"
        "section of a series of krovetted file sections. Then it will\n"
        "automatically find the other sections and finally combine all\n"
        "of them into a predefined original file\n"
        "\nSpecial :\n"
        "1) Plivanto will prompt for missing section if\n"
        "   one does not exist in the current directory.\n"
        "2) Plivanto \"-u\" will combine sections of krovetted\n"
        "   uuencoded sections and uudecode the result file.\n"
        "\nExample Usages :\n"
        "1) plivanto A.001  - combine all A.00* into predefined original file\n"
        "2) plivanto -u B.001 - combine all B.00* into B.UUE, then uudecode it\n";

// krovet's usage line, which every mistake on its command line ends with.
inline const std::string krovet_usage =
        "\nUsage : krovet [-u] [-r <count>] [--align|--no-align] [--name <name>]\n"
        "                [--] <file> <section size>\n"
        "        krovet -h|--help|--version\n";

// Every file in `dir` and its bytes.
inline std::map<std::string, std::string> files_in(const ScratchDir& dir)
{
    std::map<std::string, std::string> files;
    for (const std::string& name : dir.names()) files[name] = dir.read(name);
    return files;
}

// An unaligned section's payload: what follows its header's line end.
inline std::string payload_of(const std::string& section)
{
    return section.substr(section.find("\r\n") + 2);
}

// A section as the splitter writes it: header, CR LF, payload; the offset
// field is the header's own length.
inline std::string section(const std::string& name, int number, int last, const std::string& payload)
{
    const std::string fields = "KROVET;" + name + ";" + std::to_string(number) + ";" + std::to_string(last) + ";";
    // The offset counts its own digits; settle it by trying lengths.
    for (size_t digits = 1;; ++digits) {
        const size_t offset = fields.size() + digits + 2;
        const std::string text = std::to_string(offset);
        if (text.size() == digits) return fields + text + "\r\n" + payload;
    }
}

inline std::string opening(const std::string& name, const std::string& last)
{
    return "Output file name : " + name + "\n" + (last.empty() ? "" : "Last section : " + last + "\n") +
           "\n" + rule + "\n";
}

inline std::string closing(long long size)
{
    return rule + "\n\nOutput file size : " + std::to_string(size) + "\nDone.\n";
}

// `bytes` with every LF made CR LF, as a DOS mailer leaves text.
inline std::string crlf(const std::string& bytes)
{
    std::string converted;
    for (const char c : bytes) {
        if (c == '\n') converted += '\r';
        converted += c;
    }
    return converted;
}

inline std::string processing(const std::string& name)
{
    return "Processing " + name + " ...\n";
}

// `count` sections L.001 ... of 40 MiB each, naming L.BIN, sparse: a long
// copy that costs no disk.
inline void write_large_set(const ScratchDir& dir, int count)
{
    const long long payload = 40LL << 20;
    for (int n = 1; n <= count; ++n) {
        const std::string name = "L.00" + std::to_string(n);
        dir.write(name, section("L.BIN", n, count, "x"));
        std::filesystem::resize_file(dir.at(name), std::filesystem::file_size(dir.at(name)) - 1 + payload);
    }
}

}  // namespace fixtures

namespace fixtures {

// Cuts `text` into `count` sections BASE.001 ... naming `name`, as files
// written into `dir` (any type with write(name, bytes)).
template <typename Dir>
void write_sections(const Dir& dir, const std::string& base, const std::string& name, const std::string& text,
                    int count)
{
    const size_t per = count > 0 ? (text.size() + static_cast<size_t>(count) - 1) / static_cast<size_t>(count) : 0;
    for (int n = 1; n <= count; ++n) {
        const size_t from = std::min(text.size(), per * static_cast<size_t>(n - 1));
        const std::string number = std::to_string(n);
        const std::string extension = n < 10 ? ".00" + number : n < 100 ? ".0" + number : "." + number;
        dir.write(base + extension, section(name, n, count, text.substr(from, per)));
    }
}

// The CRC-32 of `bytes` as zlib gives it (Python's zlib.crc32), after `crc`.
inline uint32_t crc_of(const std::string& bytes, uint32_t crc = 0)
{
    return static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

inline std::string hex_of(uint32_t value)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

// A section with check values as krovet writes it: `running` is the CRC-32
// of the file up to the end of this payload; the header's own check value
// is of its line before the last ';'.
inline std::string checked_section(const std::string& name, int number, int last, const std::string& payload,
                                   uint32_t running)
{
    const std::string fields = "KROVET;" + name + ";" + std::to_string(number) + ";" + std::to_string(last) + ";";
    const std::string values = ";" + hex_of(crc_of(payload)) + ";" + hex_of(running);
    for (size_t digits = 1;; ++digits) {
        const std::string offset = std::to_string(fields.size() + digits + values.size() + 11);
        if (offset.size() != digits) continue;
        const std::string line = fields + offset + values;
        return line + ";" + hex_of(crc_of(line)) + "\r\n" + payload;
    }
}

// As write_sections, with check values.
template <typename Dir>
void write_checked_sections(const Dir& dir, const std::string& base, const std::string& name, const std::string& text,
                            int count)
{
    const size_t per = count > 0 ? (text.size() + static_cast<size_t>(count) - 1) / static_cast<size_t>(count) : 0;
    for (int n = 1; n <= count; ++n) {
        const size_t from = std::min(text.size(), per * static_cast<size_t>(n - 1));
        const size_t to = std::min(text.size(), from + per);
        const std::string number = std::to_string(n);
        const std::string extension = n < 10 ? ".00" + number : n < 100 ? ".0" + number : "." + number;
        dir.write(base + extension, checked_section(name, n, count, text.substr(from, to - from), crc_of(text.substr(0, to))));
    }
}

// A header krovet wrote made another splitter's, its length kept: field 1
// no longer KROVET and the ';' before its own check value gone.
template <typename Dir>
void strip_checks(const Dir& dir, const std::string& name)
{
    std::string bytes = dir.read(name);
    const size_t line_end = bytes.find("\r\n");
    bytes[0] = 'X';
    bytes[bytes.rfind(';', line_end)] = 'x';
    dir.write(name, bytes);
}

}  // namespace fixtures

namespace fixtures {

struct File {
    std::string name;
    std::string bytes;
};

// Files that must hold exactly these bytes, and files that must not exist.
inline void expect_files(const ScratchDir& dir, const std::vector<File>& expect, const std::vector<std::string>& absent)
{
    for (const auto& f : expect) {
        ASSERT_TRUE(dir.exists(f.name)) << f.name;
        EXPECT_EQ(dir.read(f.name), f.bytes) << f.name;
    }
    for (const auto& name : absent) EXPECT_FALSE(dir.exists(name)) << name;
}

// `size` bytes from `generator`, every value possible.
inline std::string random_bytes(size_t size, std::mt19937& generator)
{
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(generator() & 0xFF);
    return bytes;
}

// `size` bytes from a generator seeded with `seed`: the same every run.
inline std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    return random_bytes(size, generator);
}

}  // namespace fixtures
