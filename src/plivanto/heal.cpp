#include "plivanto/heal.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "plivanto/check.h"
#include "plivanto/recovery_set.h"
#include "plivanto/run_report.h"
#include "plivanto/repair.h"
#include "plivanto/section_chain.h"
#include "shared/byte_buffer.h"
#include "shared/checksum.h"
#include "shared/console_text.h"
#include "shared/erasure_code.h"
#include "shared/failure.h"
#include "shared/file_id.h"
#include "shared/file_ops.h"
#include "shared/pending_files.h"
#include "shared/recovery_format.h"
#include "shared/section.h"
#include "shared/section_layout.h"

namespace {

// Where the bytes a file should hold go: compared with what a file holds
// (none: it is missing), or written into it.
class FileSink {
public:
    enum class Mode { compare, write };
    FileSink(Mode mode, int fd, std::string name) : mode_(mode), fd_(fd), name_(std::move(name)) {}

    // `fill`: bytes that carry nothing of the set (an aligned head's NULs),
    // whose difference alone does not tell another cut.
    void put(uint64_t at, const unsigned char* bytes, size_t length, bool fill = false)
    {
        end_ = std::max(end_, at + length);
        if (mode_ == Mode::write) {
            if (!write_at(fd_, bytes, length, static_cast<int64_t>(at))) fail_writing(name_.c_str());
            return;
        }
        if (fd_ < 0) {
            differs_ = true;
            return;
        }
        buffer_.resize(length);
        size_t done = 0;
        while (done < length) {
            const ssize_t n = read_at(fd_, buffer_.data() + done, length - done, static_cast<int64_t>(at + done));
            if (n < 0) fail_reading(name_.c_str());
            if (n == 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == length && std::memcmp(buffer_.data(), bytes, length) == 0) return;
        (fill ? fill_differs_ : differs_) = true;
    }
    void put(uint64_t at, const std::string& bytes, bool fill = false)
    {
        put(at, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), fill);
    }
    // Compared: whether the file holds what was put, and no more.
    bool same() const { return !differs_ && !fill_differs_ && size_matches(); }
    // Whether it differs anywhere but in its fill.
    bool differs_beyond_fill() const { return differs_ || !size_matches(); }

private:
    bool size_matches() const
    {
        if (fd_ < 0) return false;
        const int64_t size = get_filesize(fd_);
        if (size < 0) fail_reading(name_.c_str());
        return static_cast<uint64_t>(size) == end_;
    }

    Mode mode_;
    int fd_;
    std::string name_;
    uint64_t end_ = 0;
    bool differs_ = false;
    bool fill_differs_ = false;
    std::vector<unsigned char> buffer_;
};

// The set as krovet cut it, worked out from the rebuilt file.
struct SetModel {
    std::string base;
    std::string name;  // as data headers carry it
    int32_t last = 0;
    bool aligned = false;
    uint64_t payload = 0;  // of every data section but the last
    uint64_t file_length = 0;
    uint32_t file_crc = 0;
    RecoveryPlan plan;
    int rebuilt = -1;
    std::string rebuilt_name;
    std::vector<CheckValues> checks;    // of data section n at n - 1
    std::vector<ShardRecord> records;   // the same

    uint64_t start_of(int32_t n) const { return static_cast<uint64_t>(n - 1) * payload; }
    uint64_t length_of(int32_t n) const { return n < last ? payload : file_length - start_of(last); }

    // Bytes [at, at + length) of the rebuilt file.
    void read(uint64_t at, unsigned char* bytes, size_t length) const
    {
        if (!read_exactly_at(rebuilt, bytes, length, static_cast<int64_t>(at))) fail_reading(rebuilt_name.c_str());
    }
};

[[noreturn]] void refuse(const std::string& why)
{
    fail(1, format("\n%s\nNothing written: the set is left as it is.\n", why.c_str()));
}

// Every data section's check values and shard record, read once.
void gather_checks(SetModel& model)
{
    std::vector<unsigned char> slice(recovery_slice_size);
    uint32_t running = 0;
    for (int32_t n = 1; n <= model.last; ++n) {
        ShardRecord record;
        record.length = model.length_of(n);
        for (uint64_t done = 0; done < record.length;) {
            const auto length = static_cast<size_t>(std::min<uint64_t>(recovery_slice_size, record.length - done));
            model.read(model.start_of(n) + done, slice.data(), length);
            record.slices.push_back(crc32_update(0, slice.data(), length));
            record.crc = crc32_update(record.crc, slice.data(), length);
            running = crc32_update(running, slice.data(), length);
            done += length;
        }
        model.checks.push_back(CheckValues{record.crc, running});
        model.records.push_back(std::move(record));
    }
    if (running != model.file_crc) refuse("The rebuilt file does not match its check value.");
}

void emit_data(const SetModel& model, int32_t n, FileSink& sink)
{
    const std::string head = header_and_fill(model.name, static_cast<uint64_t>(n), static_cast<uint64_t>(model.last),
                                          model.aligned, model.checks[static_cast<size_t>(n - 1)]);
    const size_t line = head.find("\r\n") + 2;
    sink.put(0, head.substr(0, line));
    if (line < head.size()) sink.put(line, head.substr(line), true);
    ByteBuffer<unsigned char> block(1 << 17);
    const uint64_t length = model.length_of(n);
    for (uint64_t done = 0; done < length;) {
        const auto piece = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
        model.read(model.start_of(n) + done, block.data(), piece);
        sink.put(head.size() + done, block.data(), piece);
        done += piece;
    }
}

// Group `group`'s recovery sections into `sinks` (one for each, in order;
// none where it is not wanted); returns the group's manifest.
Manifest emit_group(const SetModel& model, int32_t group, const std::vector<FileSink*>& sinks)
{
    const RecoveryPlan& plan = model.plan;
    const int32_t first = plan.first_data_of(group);
    const int32_t count = plan.data_count_of(group);
    const int32_t per_group = plan.per_group;
    Manifest manifest;
    manifest.file_length = model.file_length;
    manifest.file_crc = model.file_crc;
    manifest.shard_length = model.length_of(first);
    manifest.plan = plan;
    manifest.group = group;
    std::vector<uint64_t> lengths;
    for (int32_t n = first; n < first + count; ++n) {
        manifest.data.push_back(model.records[static_cast<size_t>(n - 1)]);
        lengths.push_back(model.length_of(n));
    }
    const size_t manifest_length = manifest_size(lengths, per_group, manifest.shard_length);
    std::vector<RecoveryHeader> headers(static_cast<size_t>(per_group));
    std::vector<uint64_t> shard_at(static_cast<size_t>(per_group));
    for (int32_t k = 0; k < per_group; ++k) {
        RecoveryHeader& header = headers[static_cast<size_t>(k)];
        header.name = model.name;
        header.number = plan.first_recovery_of(group) + k;
        header.total = plan.recovery_sections();
        header.manifest_length = manifest_length;
        // Check values are of fixed width: the shard's place is known now.
        shard_at[static_cast<size_t>(k)] = recovery_header(header).size() + manifest_length;
    }

    const ErasureCode code(count, per_group);
    const size_t block = 4 * recovery_slice_size;
    ByteBuffer<unsigned char> blocks(static_cast<size_t>(count + per_group) * block);
    std::vector<const unsigned char*> in(static_cast<size_t>(count));
    std::vector<unsigned char*> out(static_cast<size_t>(per_group));
    for (int32_t j = 0; j < count; ++j) in[static_cast<size_t>(j)] = blocks.data() + static_cast<size_t>(j) * block;
    for (int32_t k = 0; k < per_group; ++k) out[static_cast<size_t>(k)] = blocks.data() + static_cast<size_t>(count + k) * block;
    std::vector<ShardRecord> recovery(static_cast<size_t>(per_group));
    for (uint64_t done = 0; done < manifest.shard_length;) {
        const auto length = static_cast<size_t>(std::min<uint64_t>(block, manifest.shard_length - done));
        for (int32_t j = 0; j < count; ++j) {
            auto* bytes = blocks.data() + static_cast<size_t>(j) * block;
            const uint64_t own = model.length_of(first + j);
            const auto present = static_cast<size_t>(std::min<uint64_t>(length, own - std::min(own, done)));
            model.read(model.start_of(first + j) + done, bytes, present);
            std::memset(bytes + present, 0, length - present);
        }
        code.encode(in.data(), length, out.data());
        for (int32_t k = 0; k < per_group; ++k) {
            const auto at = static_cast<size_t>(k);
            ShardRecord& record = recovery[at];
            for (size_t s = 0; s < length; s += recovery_slice_size) {
                const auto piece = std::min<size_t>(recovery_slice_size, length - s);
                record.slices.push_back(crc32_update(0, out[at] + s, piece));
                record.crc = crc32_update(record.crc, out[at] + s, piece);
            }
            record.length += length;
            if (sinks[at] != nullptr) sinks[at]->put(shard_at[at] + done, out[at], length);
        }
        done += length;
    }
    manifest.recovery = recovery;
    const std::string bytes = encode_manifest(manifest);
    if (bytes.size() != manifest_length) refuse("The recovery sections' manifest is not as krovet writes it.");
    const uint32_t manifest_crc = crc32_update(0, bytes.data(), bytes.size());
    for (int32_t k = 0; k < per_group; ++k) {
        const auto at = static_cast<size_t>(k);
        if (sinks[at] == nullptr) continue;
        RecoveryHeader& header = headers[at];
        header.own = recovery[at].crc;
        header.manifest_crc = manifest_crc;
        const std::string line = recovery_header(header);
        sinks[at]->put(0, line);
        sinks[at]->put(line.size(), bytes);
    }
    return manifest;
}

// A file of the set as it stands: open for comparing, or none when there
// is none. One that is there and cannot be read fails the run: it is never
// taken for lost.
FileHandle open_standing(const std::string& name)
{
    FileHandle file;
    FileInfo info;
    const Opened opened = open_to_read(name.c_str(), file, info);
    if (opened == Opened::regular) return file;
    if (opened == Opened::other_kind || name_exists(name.c_str())) {
        if (!names_regular_file(name.c_str())) refuse(format("Not a file, left as it is : %s", shown_name(name.c_str()).c_str()));
        fail_reading(name.c_str());
    }
    return FileHandle{};
}

struct Written {
    std::string name;
    const char* why = "";  // "missing" or "damaged"
    int32_t number = 0;    // data section, or recovery section's
    bool recovery = false;
};

// A name for what stood under `name` that reads as no section of any set.
std::string kept_name(const std::string& name)
{
    std::string kept = name + ".damaged";
    for (int k = 2; name_exists(kept.c_str()); ++k) kept = name + ".damaged-" + std::to_string(k);
    return kept;
}

// The cut the repair rebuilt the file of.
const RecoveryCut* cut_of(const RecoverySet& set, uint32_t file_crc, uint64_t file_length, int32_t last)
{
    for (const RecoveryCut& cut : set.cuts) {
        if (cut.file_crc == file_crc && cut.file_length == file_length && cut.plan.data_sections == last) return &cut;
    }
    if (set.file_crc == file_crc && set.file_length == file_length && set.plan.data_sections == last) return &set;
    return nullptr;
}

// The payload of every data section but the last, from a manifest that
// holds.
bool payload_of_cut(const RecoveryCut& cut, int32_t last, uint64_t file_length, uint64_t& payload)
{
    if (last == 1) {
        payload = file_length;
        return true;
    }
    for (const RecoveryGroup& group : cut.groups) {
        if (!group.known || group.manifest.data.empty()) continue;
        const int32_t first = cut.plan.first_data_of(group.manifest.group);
        if (first < last) {
            payload = group.manifest.data.front().length;
        } else {
            payload = (file_length - group.manifest.data.front().length) / static_cast<uint64_t>(last - 1);
        }
        return true;
    }
    return false;
}

// What --check says of a set that cannot be healed; a set whole without
// recovery sections (none stands beside it) is healed as it is.
int unhealed(const char* named, const std::string& base, const char* why)
{
    const int status = do_check(named, false, CheckFormat::people);
    if (status == 0 && recovery_section_names(base).empty()) {
        std::printf("Done.\n");
        return 0;
    }
    std::printf("\nNothing written: %s.\n", why);
    return 1;
}

// The set named by `given` as --heal reads it: a first section that is lost
// is read from one of its recovery sections, as if that had been named; a
// recovery section named beside the first data section stands for it.
struct NamedSet {
    std::string named;
    std::string first_section;
    std::string base;
    SetHeader set;
};

NamedSet read_named_set(const char* given)
{
    NamedSet result;
    std::string given_base;
    RecoveryHeader found;
    result.named = given;
    if (!has_recovery_extension(given, given_base) && !name_exists(given) &&
        find_recovery_header(std::string(given, base_name_length(given)), found)) {
        result.named = recovery_file_name(std::string(given, base_name_length(given)), found.number);
    }
    const char* named = result.named.c_str();
    const std::string beside = first_data_section_beside(named);
    result.first_section = beside.empty() ? result.named : beside;
    const char* first_section = result.first_section.c_str();
    std::string recovery_base;
    const bool by_recovery = beside.empty() && has_recovery_extension(named, recovery_base);
    char line[name_buffer_size] = "";
    result.set = by_recovery ? read_set_header_from_recovery(named, recovery_base) : read_set_header(first_section, line);
    result.base = by_recovery ? recovery_base : std::string(first_section, base_name_length(first_section));
    return result;
}

bool was_repaired(const RepairResult& result, int32_t n)
{
    return std::any_of(result.repaired.begin(), result.repaired.end(),
                       [n](const RepairedSection& r) { return r.number == n; });
}

// Whether the set is aligned, from a section the repair took as it stands:
// its line is one of the two krovet writes.
void tell_alignment(SetModel& model, const RepairResult& result)
{
    for (int32_t n = 1; n <= model.last; ++n) {
        if (was_repaired(result, n)) continue;
        const std::string name = section_file_name(model.base, n);
        FileHandle file = open_standing(name);
        for (const bool aligned : {false, true}) {
            model.aligned = aligned;
            FileSink sink(FileSink::Mode::compare, file.fd(), name);
            emit_data(model, n, sink);
            if (!sink.differs_beyond_fill()) return;
        }
        refuse(format("A sound section is not as krovet writes it : %s", shown_name(name.c_str()).c_str()));
    }
    refuse("No data section is left to tell how the set was cut.");
}

// The data sections that are not as krovet wrote them; a sound one that
// differs beyond its fill is no section of this model, and nothing is done.
void add_data_writes(const SetModel& model, const RepairResult& result, std::vector<Written>& writes)
{
    for (int32_t n = 1; n <= model.last; ++n) {
        const std::string name = section_file_name(model.base, n);
        FileHandle file = open_standing(name);
        FileSink sink(FileSink::Mode::compare, file.fd(), name);
        emit_data(model, n, sink);
        if (sink.same()) continue;
        if (!was_repaired(result, n) && file.is_open() && sink.differs_beyond_fill()) {
            refuse(format("A sound section is not as krovet writes it : %s", shown_name(name.c_str()).c_str()));
        }
        writes.push_back(Written{name, file.is_open() ? "damaged" : "missing", n, false});
    }
}

// The recovery sections that are not as krovet wrote them; a manifest that
// holds yet differs from the model's, and nothing is done.
void add_recovery_writes(const SetModel& model, const RecoveryCut& cut, std::vector<Written>& writes)
{
    for (int32_t g = 0; g < model.plan.groups(); ++g) {
        std::vector<FileHandle> files;
        std::vector<FileSink> sinks;
        const int32_t first = model.plan.first_recovery_of(g);
        for (int32_t r = first; r < first + model.plan.per_group; ++r) {
            const std::string name = recovery_file_name(model.base, r);
            files.push_back(open_standing(name));
            sinks.emplace_back(FileSink::Mode::compare, files.back().fd(), name);
        }
        std::vector<FileSink*> into;
        into.reserve(sinks.size());
        for (FileSink& sink : sinks) into.push_back(&sink);
        const Manifest manifest = emit_group(model, g, into);
        const RecoveryGroup& known = cut.groups[static_cast<size_t>(g)];
        if (known.known && !(known.manifest == manifest)) {
            refuse("The recovery sections' manifest is not as krovet writes it.");
        }
        for (int32_t k = 0; k < model.plan.per_group; ++k) {
            const auto at = static_cast<size_t>(k);
            if (sinks[at].same()) continue;
            writes.push_back(Written{recovery_file_name(model.base, first + k),
                                     files[at].is_open() ? "damaged" : "missing", first + k, true});
        }
    }
}

// Each file written under its temporary, read back and compared; a damaged
// one is kept beside under its .damaged name once all are renamed.
void write_verified(PendingFiles& pending, const SetModel& model, const std::vector<Written>& writes)
{
    const auto write_and_verify = [&](const Written& file, const auto& emit) {
        const std::string temporary = pending.add(file.name);
        if (std::strcmp(file.why, "damaged") == 0) pending.keep_replaced(pending.size() - 1, kept_name(file.name));
        FileHandle out = create_new(temporary.c_str());
        if (!out.is_open()) fail_writing(file.name.c_str());
        FileSink writer(FileSink::Mode::write, out.fd(), file.name);
        emit(writer);
        if (!out.close()) fail_writing(file.name.c_str());
        FileHandle back = open_for_reading(temporary.c_str());
        if (!back.is_open()) fail_writing(file.name.c_str());
        FileSink check(FileSink::Mode::compare, back.fd(), file.name);
        emit(check);
        if (!check.same()) fail_writing(file.name.c_str());
    };
    for (const Written& file : writes) {
        if (file.recovery) {
            const int32_t group = model.plan.group_of_recovery(file.number);
            const auto at = static_cast<size_t>(file.number - model.plan.first_recovery_of(group));
            write_and_verify(file, [&](FileSink& sink) {
                std::vector<FileSink*> into(static_cast<size_t>(model.plan.per_group), nullptr);
                into[at] = &sink;
                (void)emit_group(model, group, into);
            });
        } else {
            write_and_verify(file, [&](FileSink& sink) { emit_data(model, file.number, sink); });
        }
    }
}

}  // namespace

int do_heal(const char* given)
{
    const NamedSet named_set = read_named_set(given);
    const char* named = named_set.named.c_str();
    const SetHeader& set = named_set.set;
    const std::string& base = named_set.base;
    // Temporaries are made in the current directory, to be renamed there.
    if (std::strcmp(last_dos_component(base.c_str()), base.c_str()) != 0) {
        fail(1, format("\nOnly a set in the current directory is healed : %s\n", shown_name(given).c_str()));
    }
    PendingFiles pending("plivanto");
    // Another run healing or cutting this set here would mix with this one.
    if (!pending.hold(base)) fail_writing(named_set.first_section.c_str());

    const RecoverySet recovery = find_recovery_sections(base, set.name);
    if (!recovery.found) return unhealed(named, base, "no recovery section holds to heal the set from");
    if (set.last < 1) return unhealed(named, base, "the set counts no sections");

    SetModel model;
    model.base = base;
    model.name = set.name;
    model.last = set.last;
    model.rebuilt_name = pending.add_scratch();
    FileHandle rebuilt = create_new(model.rebuilt_name.c_str());
    if (!rebuilt.is_open()) fail_writing(model.rebuilt_name.c_str());
    // Sections found under other names are read as theirs, and written
    // back under their own.
    SectionSearch search(base, set);
    const RepairResult result = repair_into(rebuilt.fd(), recovery, set.name, set.last, checked_sources(base, search));
    if (!result.whole) return unhealed(named, base, "the recovery sections cannot make the set whole");
    // Read back through a descriptor of its own, of the very file written.
    FileHandle rebuilt_read = open_for_reading(model.rebuilt_name.c_str());
    FileId written_id;
    FileId read_id;
    if (!rebuilt_read.is_open() || !file_id_of(rebuilt.fd(), written_id) || !file_id_of(rebuilt_read.fd(), read_id) ||
        !(written_id == read_id)) {
        fail_writing(model.rebuilt_name.c_str());
    }
    model.rebuilt = rebuilt_read.fd();
    const int64_t size = get_filesize(rebuilt.fd());
    if (size < 0) fail_reading(model.rebuilt_name.c_str());
    model.file_length = static_cast<uint64_t>(size);
    model.file_crc = result.file_crc;
    const RecoveryCut* cut = cut_of(recovery, model.file_crc, model.file_length, set.last);
    if (cut == nullptr || !payload_of_cut(*cut, set.last, model.file_length, model.payload) ||
        model.payload == 0 || model.start_of(set.last) > model.file_length) {
        refuse("The recovery sections do not tell how the set was cut.");
    }
    model.plan = cut->plan;
    gather_checks(model);
    tell_alignment(model, result);

    std::vector<Written> writes;
    add_data_writes(model, result, writes);
    add_recovery_writes(model, *cut, writes);
    write_verified(pending, model, writes);
    // Closed before the renames: a file still open is not removed everywhere.
    if (!rebuilt.close() || !rebuilt_read.close()) fail_reading(model.rebuilt_name.c_str());
    pending.commit_all();
    for (const Written& file : writes) {
        std::printf("Healed section : %s (%s)\n", shown_name(file.name.c_str()).c_str(), file.why);
    }
    say("Done.\n");
    return 0;
}
