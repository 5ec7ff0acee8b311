// Reads arbitrary bytes as a manifest, as a recovery section's header line,
// and as the start of a recovery section (its header line, then the
// manifest it announces): no files. Whatever decodes must encode back to
// itself.
#include <cstring>
#include <string>
#include <vector>

#include "shared/recovery_format.h"

namespace {

// A decoded manifest is one encode_manifest writes: its bytes are the
// input's, and they decode to the same manifest.
void check_manifest(const unsigned char* bytes, size_t length)
{
    Manifest manifest;
    if (!decode_manifest(bytes, length, manifest)) return;
    const std::string encoded = encode_manifest(manifest);
    if (encoded.size() != length || std::memcmp(encoded.data(), bytes, length) != 0) __builtin_trap();
    std::vector<uint64_t> lengths;
    for (const ShardRecord& record : manifest.data) lengths.push_back(record.length);
    if (manifest_size(lengths, static_cast<int32_t>(manifest.recovery.size()), manifest.shard_length) != length) {
        __builtin_trap();
    }
    Manifest again;
    if (!decode_manifest(reinterpret_cast<const unsigned char*>(encoded.data()), encoded.size(), again) ||
        !(again == manifest)) {
        __builtin_trap();
    }
}

bool same_fields(const RecoveryHeader& a, const RecoveryHeader& b)
{
    return a.name == b.name && a.number == b.number && a.total == b.total && a.offset == b.offset &&
           a.manifest_length == b.manifest_length && a.own == b.own && a.manifest_crc == b.manifest_crc;
}

// A header line that reads is one recovery_header can write again: the
// line it writes reads as the same header (the offset aside, which counts
// the line's own length: a bare LF, or an offset with a digit more than it
// needs, makes the line a byte longer or shorter).
void check_header(const char* bytes, size_t length, RecoveryHeader& header, size_t& line_length)
{
    line_length = 0;
    if (!read_recovery_header(bytes, length, header)) return;
    const auto* end = static_cast<const char*>(std::memchr(bytes, '\n', length));
    if (end == nullptr) __builtin_trap();  // read without a line end
    line_length = static_cast<size_t>(end - bytes) + 1;
    if (static_cast<uint64_t>(header.offset) != line_length + header.manifest_length) __builtin_trap();

    const std::string written = recovery_header(header);
    RecoveryHeader reread;
    if (!read_recovery_header(written.data(), written.size(), reread)) __builtin_trap();
    RecoveryHeader expected = header;
    expected.offset = static_cast<int64_t>(written.size() + header.manifest_length);
    if (!same_fields(reread, expected)) __builtin_trap();
    if (written.size() == line_length && std::memcmp(written.data(), bytes, line_length) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    check_manifest(data, size);

    RecoveryHeader header;
    size_t line_length = 0;
    check_header(reinterpret_cast<const char*>(data), size, header, line_length);
    if (line_length == 0) return 0;
    // As a recovery section: the manifest that follows the line, as long as
    // the header says. Its check value is not asked for, so that mutations
    // of a real section's manifest reach the decoder.
    if (header.manifest_length > size - line_length) return 0;
    check_manifest(data + line_length, static_cast<size_t>(header.manifest_length));
    return 0;
}
