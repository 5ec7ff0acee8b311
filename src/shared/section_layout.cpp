/*
 * Builds the bytes that stand before a section's payload and works out how much payload fits after
 * them. Both public header builders go through header_line, which settles the offset and appends
 * the line's own CRC-32. For aligned sets, the offset written and the NUL fill both come from
 * aligned_offset, so they agree.
 */
#include "shared/section_layout.h"

#include <algorithm>

#include "shared/checksum.h"
#include "shared/text.h"

bool fits_header_field(const std::string& name)
{
    // A ';' would shift the later fields, and whitespace would end the header token early.
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == ';' || is_space_byte(static_cast<unsigned char>(c)); });
}

namespace {

// The header line with its offset: the line's own length, or, aligned, the
// block boundary after it.
std::string header_line(const std::string& name, uint64_t n, uint64_t last, const CheckValues& check, bool aligned)
{
    std::string fields = "KROVET;";
    for (const std::string& field : {name, std::to_string(n), std::to_string(last)}) {
        fields += field;
        fields += ';';
    }
    std::string checks = ";";
    checks += check_value_text(check.own);
    checks += ';';
    checks += check_value_text(check.running);
    constexpr size_t header_check_length = 1 + check_value_digits + 2;  // ";<header>" CR LF
    // The offset counts its own digits: settle how many it has.
    for (size_t digits = 1;; ++digits) {
        const uint64_t length = fields.size() + digits + checks.size() + header_check_length;
        const std::string offset = std::to_string(aligned ? aligned_offset(length) : length);
        if (offset.size() != digits) continue;
        std::string header = fields;
        header += offset;
        header += checks;
        // Taken before its own ';' is appended, since the check covers only what precedes that.
        const std::string header_check = check_value_text(crc32_update(0, header.data(), header.size()));
        header += ';';
        header += header_check;
        header += "\r\n";
        return header;
    }
}

}  // namespace

std::string section_header(const std::string& name, uint64_t n, uint64_t last, const CheckValues& check)
{
    return header_line(name, n, last, check, false);
}

uint64_t aligned_offset(uint64_t length)
{
    // 1 and 4096 both give 4096, 4097 gives 8192, and 0 stays 0.
    return (length + alignment_block - 1) / alignment_block * alignment_block;
}

std::string header_and_fill(const std::string& name, uint64_t n, uint64_t last, bool aligned, const CheckValues& check)
{
    std::string head = header_line(name, n, last, check, aligned);
    if (aligned) head.resize(aligned_offset(head.size()), '\0');
    return head;
}

uint64_t payload_room(uint64_t section_size, uint64_t head_size, bool aligned)
{
    // Without this the unsigned subtraction below would wrap.
    if (head_size >= section_size) return 0;
    const uint64_t room = section_size - head_size;
    // Rounds down: 5904 bytes of room hold 4096, and less than one block holds 0.
    return aligned ? room / alignment_block * alignment_block : room;
}
