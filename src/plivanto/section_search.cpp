#include "plivanto/section_search.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "shared/byte_buffer.h"
#include "shared/checksum.h"
#include "shared/console_text.h"
#include "shared/failure.h"
#include "shared/file_ops.h"
#include "shared/listings.h"
#include "shared/section.h"

SearchSettings search_settings;

namespace {

// Enough for the longest header token and its line: the search reads no
// more of a file that is not a section.
constexpr size_t header_block_size = 4096;
// Payloads are compared and checked through blocks of this size.
constexpr size_t payload_block_size = size_t{1} << 16;

std::string path_in(const std::string& folder, const char* name)
{
    if (folder == ".") return name;
    return folder + (folder.back() == '/' ? "" : "/") + name;
}

// "A" followed by '.' and digits: a name the set's own sections are read
// under, never searched for.
bool is_built_name(const char* name, const std::string& stem)
{
    if (std::strncmp(name, stem.c_str(), stem.size()) != 0 || name[stem.size()] != '.') return false;
    const char* digits = name + stem.size() + 1;
    if (*digits == '\0') return false;
    for (; *digits != '\0'; ++digits) {
        if (*digits < '0' || *digits > '9') return false;
    }
    return true;
}

// A candidate's header, read from the start of `file` through `block`.
SectionHeader header_of(const FileHandle& file, char (&token)[name_buffer_size], std::span<unsigned char> block)
{
    token[0] = '\0';
    return read_section_header(file.fd(), token, block);
}

struct Payload {
    FileHandle file;
    int64_t offset = 0;
    int64_t size = 0;  // of the whole file
};

// Opens a candidate and finds where its payload starts; false when it is
// no longer a regular file holding a header with an offset.
bool open_payload(const std::string& name, Payload& payload, SectionHeader& header, char (&token)[name_buffer_size])
{
    payload.file = open_regular_for_reading(name.c_str());
    FileInfo info;
    if (!payload.file.is_open() || !file_info(payload.file.fd(), info)) return false;
    ByteBuffer<unsigned char> block(header_block_size);
    header = header_of(payload.file, token, {block.data(), block.size()});
    if (header.token != TokenResult::found || header.fields.offset == nullptr) return false;
    payload.offset = read_number(header.fields.offset);
    payload.size = info.size;
    return payload.offset >= 0;
}

// The CRC-32 of the payload; false on a read error.
bool payload_crc(const Payload& payload, uint32_t& crc)
{
    ByteBuffer<unsigned char> block(payload_block_size);
    crc = 0;
    for (int64_t at = payload.offset; at < payload.size;) {
        const ssize_t n = read_at(payload.file.fd(), block.data(), block.size(), at);
        if (n < 0) return false;
        if (n == 0) break;
        crc = crc32_update(crc, block.data(), static_cast<size_t>(n));
        at += n;
    }
    return true;
}

// True when the candidate's payload holds as `chain` expects at `number`,
// or, without one, as its own check value says.
bool holds_at(const std::string& name, int32_t number, const SectionChain* chain)
{
    Payload payload;
    SectionHeader header;
    char token[name_buffer_size];
    if (!open_payload(name, payload, header, token)) return false;
    uint32_t crc = 0;
    if (!payload_crc(payload, crc)) fail_reading(name.c_str());
    SectionFacts facts;
    facts.number = number;
    facts.header = &header;
    facts.crc = crc;
    facts.payload = static_cast<uint64_t>(std::max<int64_t>(payload.size - payload.offset, 0));
    facts.size = payload.size;
    if (chain == nullptr) return header.checked && header.form != HeaderForm::damaged && crc == header.check.own;
    return chain->would_judge(facts).verdict == Verdict::ok;
}

// True when both candidates hold the same payload, byte for byte.
bool same_payload(const std::string& first, const std::string& second)
{
    Payload a;
    Payload b;
    SectionHeader header;
    char token[name_buffer_size];
    if (!open_payload(first, a, header, token)) fail_reading(first.c_str());
    if (!open_payload(second, b, header, token)) fail_reading(second.c_str());
    if (a.size - a.offset != b.size - b.offset) return false;
    ByteBuffer<unsigned char> block_a(payload_block_size);
    ByteBuffer<unsigned char> block_b(payload_block_size);
    for (int64_t k = 0; k < a.size - a.offset;) {
        const ssize_t n = read_at(a.file.fd(), block_a.data(), block_a.size(), a.offset + k);
        if (n <= 0) fail_reading(first.c_str());
        if (!read_exactly_at(b.file.fd(), block_b.data(), static_cast<size_t>(n), b.offset + k)) fail_reading(second.c_str());
        if (std::memcmp(block_a.data(), block_b.data(), static_cast<size_t>(n)) != 0) return false;
        k += n;
    }
    return true;
}

}  // namespace

SectionSearch::SectionSearch(std::string base, const SetHeader& set)
    : base_(std::move(base)), name_(set.name), last_(set.last), searchable_(set.checked && set.has_last && set.last > 0)
{
}

const std::vector<std::string>& SectionSearch::candidates(int32_t number)
{
    static const std::vector<std::string> none;
    if (!built_) build();
    const auto found = found_.find(number);
    return found != found_.end() ? found->second : none;
}

std::string SectionSearch::find(int32_t number, const SectionChain* chain)
{
    std::vector<std::string> holding;
    for (const std::string& name : candidates(number)) {
        if (holds_at(name, number, chain)) holding.push_back(name);
    }
    if (holding.empty()) return "";
    for (size_t k = 1; k < holding.size(); ++k) {
        if (!same_payload(holding[0], holding[k])) {
            fail(1, format("\nSections disagree : %s, %s\n", shown_name(holding[0].c_str()).c_str(),
                           shown_name(holding[k].c_str()).c_str()));
        }
    }
    return holding[0];
}

void SectionSearch::build()
{
    built_ = true;
    if (!searchable_) return;
    // Only where --search names more places can one file be met twice:
    // the set's folder alone lists each name once, and 100,000 files keep
    // no identity each.
    remember_ = !search_settings.paths.empty();
    list_folder(native_directory_of(base_.c_str()));
    for (const std::string& path : search_settings.paths) {
        if (names_directory(path.c_str())) {
            list_folder(path);
        } else {
            look_at(path);
        }
    }
    // In name order, so that of two equal candidates the same one is read.
    for (auto& [number, paths] : found_) std::sort(paths.begin(), paths.end());
}

void SectionSearch::list_folder(const std::string& folder)
{
    FileId id;
    const std::string key = file_id_of_path(folder.c_str(), id)
                                ? std::to_string(id.device) + ":" + std::to_string(id.inode)
                                : folder;
    if (std::find(folders_.begin(), folders_.end(), key) != folders_.end()) return;
    folders_.push_back(key);
    const std::string stem = native_entry_name_of(base_.c_str());
    const bool in_set_folder = folders_.size() == 1;  // listed first
    // Each file is looked at as it is listed, its name kept only when it
    // is a candidate. A folder that cannot be listed offers nothing: the
    // prompt still asks.
    (void)for_each_name_in(folder.c_str(), [&](const char* name) {
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return;
        if (in_set_folder && is_built_name(name, stem)) return;
        look_at(path_in(folder, name));
    });
}

void SectionSearch::look_at(const std::string& path)
{
    // Nothing but a regular file is opened: a FIFO could be waited on, a
    // link lead anywhere.
    FileId id;
    if (!is_regular_file_itself(path.c_str(), id)) return;
    // A file named twice (its folder and itself) is opened once, where the
    // look at its name tells which it is.
    const bool known = !(id == FileId{});
    if (remember_ && known && !seen_.insert({id.device, id.inode}).second) return;
    FileHandle file = open_regular_for_reading(path.c_str());
    if (!file.is_open()) return;
    if (remember_ && !known && (!file_id_of(file.fd(), id) || !seen_.insert({id.device, id.inode}).second)) return;
    ByteBuffer<unsigned char> block(header_block_size);
    char token[name_buffer_size];
    const SectionHeader header = header_of(file, token, {block.data(), block.size()});
    if (header.token != TokenResult::found || header.fields.number == nullptr) return;
    const int32_t number = read_number(header.fields.number);
    if (number < 1 || number > last_ || !placed_at(header, name_, last_, number)) return;
    found_[number].push_back(path);
}
