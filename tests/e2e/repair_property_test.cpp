// Random sets cut with recovery sections, harmed at random, rebuilt. The
// data sections' own check values are the authority, so whatever the harm:
//  - a run ends with status 0 only over the original, byte for byte, under
//    its own name; a run that fails leaves the directory as it was;
//  - --check agrees with the run that follows: 0 where the run needs no
//    repair, 2 where it repairs, 1 where it fails;
//  - within the guarantee (at most N harmed sections in each group, the
//    recovery sections all of this cut) the run repairs and ends with 0.
// Each case comes from a fixed seed; a failure names it and shows the case
// as shell commands. PLIVANTO_PROPERTY_SEED=<seed> runs that case alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "support/program_runner.h"

namespace {

namespace fs = std::filesystem;

using Random = std::mt19937_64;

// From `low` to `high`, both included.
size_t pick(Random& random, size_t low, size_t high)
{
    return std::uniform_int_distribution<size_t>(low, high)(random);
}

bool chance(Random& random, int percent)
{
    return static_cast<int>(pick(random, 0, 99)) < percent;
}

// Bytes the shell can make again: the reproduction's python line below.
std::string generated_bytes(size_t length, uint32_t seed)
{
    std::string bytes(length, '\0');
    uint32_t state = seed;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::string generated_bytes_command(size_t length, uint32_t seed)
{
    return "python3 -c \"import sys; s=" + std::to_string(seed) +
           "; sys.stdout.buffer.write(bytes(((s:=(s*1103515245+12345)&0xffffffff)>>24) for _ in range(" +
           std::to_string(length) + ")))\"";
}

std::string hex_byte(unsigned char byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    return text;
}

bool is_recovery_name(const std::string& name)
{
    return name.size() > 4 && name.compare(0, 3, "X.R") == 0;
}

bool is_data_name(const std::string& name)
{
    return name.size() > 2 && name.compare(0, 2, "X.") == 0 && name != "X.BIN" && !is_recovery_name(name);
}

// What krovet wrote, and how its data sections fall into groups: as even
// as they can be, N recovery sections each.
struct Layout {
    std::vector<std::string> data;
    std::vector<std::string> recovery;
    std::vector<size_t> payload_start;  // each data section's, from its header
    size_t groups = 1;
    size_t group_size = 1;
    size_t group_of_data(size_t index) const { return index / group_size; }
    size_t group_of_recovery(size_t index, size_t per_group) const { return index / per_group; }
};

size_t payload_offset(const std::string& section)
{
    const std::string line = section.substr(0, section.find('\n'));
    size_t at = 0;
    for (int field = 0; field < 4 && at != std::string::npos; ++field) {
        at = line.find(';', at);
        if (at != std::string::npos) ++at;
    }
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at, nullptr, 10);
}

Layout layout_of(const ScratchDir& dir, size_t per_group)
{
    Layout layout;
    for (const std::string& name : dir.names()) {
        if (is_recovery_name(name)) layout.recovery.push_back(name);
        if (is_data_name(name)) {
            layout.data.push_back(name);
            layout.payload_start.push_back(payload_offset(dir.read(name)));
        }
    }
    layout.groups = std::max<size_t>(1, layout.recovery.size() / per_group);
    layout.group_size = (layout.data.size() + layout.groups - 1) / layout.groups;
    return layout;
}

// The kinds of harm a case does, each one the shell can do too.
enum class Kind { lose, flip, truncate, extend, foreign, swap };

struct Harm {
    Kind kind;
    std::string file;
    std::string other;  // swap: the file it trades places with
    size_t at = 0;      // flip: the offset; truncate: the length kept; extend: the bytes added
    unsigned char byte = 0;  // flip: the byte put there; extend: the byte added
};

std::string shell_of(const Harm& harm)
{
    switch (harm.kind) {
    case Kind::lose: return "rm " + harm.file;
    case Kind::flip:
        return "printf '" + hex_byte(harm.byte) + "' | dd of=" + harm.file + " bs=1 seek=" + std::to_string(harm.at) +
               " conv=notrunc status=none";
    case Kind::truncate: return "truncate -s " + std::to_string(harm.at) + " " + harm.file;
    case Kind::extend:
        return "head -c " + std::to_string(harm.at) + " /dev/zero | tr '\\0' '" + hex_byte(harm.byte) + "' >> " +
               harm.file;
    case Kind::foreign: return "cp ../other/" + harm.file + " " + harm.file;
    case Kind::swap: return "mv " + harm.file + " t && mv " + harm.other + " " + harm.file + " && mv t " + harm.other;
    }
    return "";
}

void apply(const ScratchDir& dir, const ScratchDir& other, const Harm& harm)
{
    if (harm.kind == Kind::lose) {
        fs::remove(dir.at(harm.file));
        return;
    }
    if (harm.kind == Kind::foreign) {
        dir.write(harm.file, other.read(harm.file));
        return;
    }
    if (harm.kind == Kind::swap) {
        const std::string a = dir.read(harm.file);
        dir.write(harm.file, dir.read(harm.other));
        dir.write(harm.other, a);
        return;
    }
    std::string bytes = dir.read(harm.file);
    switch (harm.kind) {
    case Kind::flip: bytes[harm.at] = static_cast<char>(harm.byte); break;
    case Kind::truncate: bytes.resize(harm.at); break;
    case Kind::extend: bytes.append(harm.at, static_cast<char>(harm.byte)); break;
    default: break;
    }
    dir.write(harm.file, bytes);
}

// What each family of cases does to its set, and what it may then expect.
enum class Family {
    data_within,      // at most N harmed data sections a group, the recovery sections untouched
    counted_within,   // at most N harmed sections a group, recovery sections among them
    foreign_recovery, // recovery sections of another cut, some data sections harmed
    swapped,          // recovery sections traded places, some data sections harmed
    anything,         // any harm to any number of files
};

bool within_guarantee(Family family)
{
    return family == Family::data_within || family == Family::counted_within;
}

struct Case {
    uint32_t seed = 0;
    Family family = Family::anything;
    std::string original;
    std::vector<size_t> variant_flips;  // where the other cut's file differs (each byte xor 0x20)
    bool variant_longer = false;        // and with a byte added at its end
    std::vector<std::string> options;   // krovet's, before the file
    std::string size;
    bool uuencode = false;
    std::vector<Harm> harms;
    std::string first;
    size_t first_payload = 0;  // where X.001's payload starts
};

std::string krovet_line(const Case& c)
{
    std::string line = "krovet";
    for (const std::string& option : c.options) line += " " + option;
    return line + " X.BIN " + c.size;
}

std::string reproduction(const Case& c)
{
    const std::string test = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string text = "seed " + std::to_string(c.seed) + " (PLIVANTO_PROPERTY_SEED=" + std::to_string(c.seed) +
                       " e2e_tests --gtest_also_run_disabled_tests --gtest_filter=RepairProperty." + test +
                       " runs it alone); as shell commands, with krovet and plivanto on the PATH:\n";
    text += "  mkdir cut other && cd cut\n";
    text += "  " + generated_bytes_command(c.original.size(), c.seed) + " > X.BIN\n";
    text += "  cp X.BIN ../X.ORIGINAL && cp X.BIN ../other/X.BIN\n";
    text += "  " + krovet_line(c) + " && rm X.BIN\n";
    const bool foreign = std::any_of(c.harms.begin(), c.harms.end(), [](const Harm& harm) { return harm.kind == Kind::foreign; });
    if (foreign) {
        text += "  cd ../other\n";
        for (const size_t at : c.variant_flips) {
            text += "  printf '" + hex_byte(static_cast<unsigned char>(c.original[at] ^ 0x20)) +
                    "' | dd of=X.BIN bs=1 seek=" + std::to_string(at) + " conv=notrunc status=none\n";
        }
        if (c.variant_longer) text += "  printf 'V' >> X.BIN\n";
        text += "  " + krovet_line(c) + " && cd ../cut\n";
    }
    for (const Harm& harm : c.harms) text += "  " + shell_of(harm) + "\n";
    const std::string u = c.uuencode ? "-u " : "";
    text += "  plivanto --check " + u + c.first + "; echo $?\n";
    text += "  plivanto " + u + c.first + " </dev/null; echo $?; cmp X.BIN ../X.ORIGINAL\n";
    return text;
}

// The file, its cut and the other cut's file: small files, files of a few
// sections, files about the size of a slice (64 KiB) or two, and files cut
// into hundreds of sections in many groups.
void choose_set(Random& random, Case& c)
{
    const size_t shape = pick(random, 0, 19);
    size_t length = 0;
    size_t sections = pick(random, 1, 12);
    if (shape < 3) {
        length = pick(random, 1, 300);
    } else if (shape < 8) {
        length = pick(random, 300, 30000);
    } else if (shape < 13) {
        length = (pick(random, 1, 2) << 16) + pick(random, 0, 600) - 300;
        sections = pick(random, 1, 4);
    } else if (shape < 18) {
        length = pick(random, 30000, 300000);
    } else {
        length = pick(random, 20000, 40000);
        sections = 0;  // sized below: hundreds of them
    }
    c.original = generated_bytes(length, c.seed);
    const size_t per_group = pick(random, 1, 3);
    c.options = {"-r", std::to_string(per_group)};
    const size_t payload = sections == 0 ? 0 : (length + sections - 1) / sections;
    // In a uuencoded set the other cut differs in one section only, which
    // harm may take away: its recovery sections could not be told apart.
    c.uuencode = length <= 30000 && c.family != Family::foreign_recovery && chance(random, 10);
    const bool aligned = !c.uuencode && length >= 8192 && chance(random, 25);
    if (c.uuencode) c.options.insert(c.options.begin(), "-u");
    if (aligned) {
        c.options.emplace_back("--align");
        c.size = std::to_string((payload + 4095) / 4096 * 4096 + 4096);
    } else if (sections == 0) {
        c.size = std::to_string(pick(random, 450, 700));
    } else {
        // Room for the header and for a manifest of many slices.
        c.size = std::to_string((c.uuencode ? payload * 14 / 10 : payload) + 400 + payload / 65536 * 40);
    }
    c.variant_longer = chance(random, 15);
}

// A harm to `file`, a data section at `index` or a recovery section.
Harm harm_to(Random& random, const ScratchDir& dir, const ScratchDir& other, const Layout& layout,
             const std::string& file, bool may_be_foreign)
{
    const std::string bytes = dir.read(file);
    const size_t kind = pick(random, 0, may_be_foreign && other.exists(file) ? 4 : 3);
    Harm harm{Kind::lose, file, "", 0, 0};
    if (kind == 1 && !bytes.empty()) {
        harm.kind = Kind::flip;
        // Mostly in the payload, sometimes in the header.
        const auto data = std::find(layout.data.begin(), layout.data.end(), file);
        const size_t start = data == layout.data.end() ? 0 : layout.payload_start[static_cast<size_t>(data - layout.data.begin())];
        harm.at = start < bytes.size() && chance(random, 80) ? pick(random, start, bytes.size() - 1) : pick(random, 0, bytes.size() - 1);
        harm.byte = static_cast<unsigned char>(bytes[harm.at] ^ static_cast<char>(pick(random, 1, 255)));
    } else if (kind == 2 && !bytes.empty()) {
        harm.kind = Kind::truncate;
        harm.at = pick(random, 0, bytes.size() - 1);
    } else if (kind == 3) {
        harm.kind = Kind::extend;
        harm.at = pick(random, 1, chance(random, 50) ? 16 : 70000);
        harm.byte = static_cast<unsigned char>(pick(random, 0, 255));
    } else if (kind == 4) {
        harm.kind = Kind::foreign;
    }
    return harm;
}

// Up to `most` of `names` (at least `least`), each once.
std::vector<std::string> some_of(Random& random, std::vector<std::string> names, size_t least, size_t most)
{
    std::shuffle(names.begin(), names.end(), random);
    names.resize(std::min(names.size(), pick(random, std::min(least, names.size()), std::min(most, names.size()))));
    return names;
}

// The harm a family does to a set of this layout.
void choose_harms(Random& random, const ScratchDir& dir, const ScratchDir& other, const Layout& layout, size_t per_group,
                  Case& c)
{
    const auto data_of_group = [&](size_t group) {
        std::vector<std::string> names;
        for (size_t i = 0; i < layout.data.size(); ++i) {
            if (layout.group_of_data(i) == group) names.push_back(layout.data[i]);
        }
        return names;
    };
    const auto recovery_of_group = [&](size_t group) {
        std::vector<std::string> names;
        for (size_t i = 0; i < layout.recovery.size(); ++i) {
            if (layout.group_of_recovery(i, per_group) == group) names.push_back(layout.recovery[i]);
        }
        return names;
    };
    // Harm in one group, in a few, or in all of them.
    std::vector<size_t> groups;
    for (size_t g = 0; g < layout.groups; ++g) groups.push_back(g);
    std::shuffle(groups.begin(), groups.end(), random);
    groups.resize(pick(random, 1, std::min<size_t>(groups.size(), 3)));

    switch (c.family) {
    case Family::data_within:
        for (const size_t g : groups) {
            for (const std::string& name : some_of(random, data_of_group(g), 1, per_group)) {
                c.harms.push_back(harm_to(random, dir, other, layout, name, true));
            }
        }
        break;
    case Family::counted_within:
        for (const size_t g : groups) {
            std::vector<std::string> names = data_of_group(g);
            const std::vector<std::string> recovery = recovery_of_group(g);
            names.insert(names.end(), recovery.begin(), recovery.end());
            for (const std::string& name : some_of(random, names, 1, per_group)) {
                c.harms.push_back(harm_to(random, dir, other, layout, name, !is_recovery_name(name)));
            }
        }
        break;
    case Family::foreign_recovery:
        for (const size_t g : groups) {
            for (const std::string& name : some_of(random, recovery_of_group(g), 1, per_group)) {
                if (other.exists(name)) c.harms.push_back(Harm{Kind::foreign, name, "", 0, 0});
            }
            // A data section of the group stays whole to tell the other cut:
            // with none, nothing could.
            const std::vector<std::string> data = data_of_group(g);
            for (const std::string& name : some_of(random, data, 0, std::min(per_group, data.size() - 1))) {
                c.harms.push_back(harm_to(random, dir, other, layout, name, true));
            }
        }
        break;
    case Family::swapped:
        for (const size_t g : groups) {
            const std::vector<std::string> pair = some_of(random, recovery_of_group(g), 2, 2);
            // A group of one recovery section trades with another group's.
            const std::string with = pair.size() == 2 ? pair[1] : layout.recovery[pick(random, 0, layout.recovery.size() - 1)];
            if (pair[0] != with) c.harms.push_back(Harm{Kind::swap, pair[0], with, 0, 0});
            for (const std::string& name : some_of(random, data_of_group(g), 0, per_group)) {
                c.harms.push_back(harm_to(random, dir, other, layout, name, true));
            }
        }
        break;
    case Family::anything: {
        std::vector<std::string> all = layout.data;
        all.insert(all.end(), layout.recovery.begin(), layout.recovery.end());
        for (const std::string& name : some_of(random, all, 1, per_group * 2 + 1)) {
            c.harms.push_back(harm_to(random, dir, other, layout, name, true));
        }
        break;
    }
    }
}

// Whether the header of data section `name` still holds after the harm:
// untouched, a byte changed in its payload, or bytes added after it.
bool header_stays(const Case& c, const std::string& name, size_t payload_start)
{
    return std::none_of(c.harms.begin(), c.harms.end(), [&](const Harm& harm) {
        const bool touches = harm.file == name || (harm.kind == Kind::swap && harm.other == name);
        return touches && !(harm.kind == Kind::extend || (harm.kind == Kind::flip && harm.at >= payload_start));
    });
}

// The original must be the file the set tells, or nothing could hold a
// run to it. A data section of another cut holds by its own check values,
// and so does a whole set of them: the sections of this cut must
// outnumber those swapped in, the first among them. A group's recovery
// sections of another cut are told apart by a data header of the group
// that still holds (in a uuencoded set the other cut differs in one
// section only: never there). Where not, those files are lost instead.
void keep_the_original_told(const Layout& layout, size_t per_group, Case& c)
{
    std::vector<std::string> harmed;
    size_t foreign = 0;
    bool first_foreign = false;
    for (const Harm& harm : c.harms) {
        if (!is_data_name(harm.file)) continue;
        if (std::find(harmed.begin(), harmed.end(), harm.file) == harmed.end()) harmed.push_back(harm.file);
        if (harm.kind == Kind::foreign) {
            ++foreign;
            first_foreign = first_foreign || harm.file == "X.001";
        }
    }
    const bool data_told = foreign == 0 || (!first_foreign && layout.data.size() - harmed.size() > foreign);
    std::vector<bool> group_told(layout.groups, false);
    for (size_t i = 0; i < layout.data.size(); ++i) {
        const size_t group = std::min(layout.group_of_data(i), layout.groups - 1);
        if (header_stays(c, layout.data[i], layout.payload_start[i])) group_told[group] = true;
    }
    // A data section of another cut is told by the header of the section
    // before it, or by a later one's: its running value then does not
    // follow on. Where neither holds, it could be the last of a new cut.
    const auto told_by_neighbours = [&](const std::string& name) {
        const auto at = static_cast<size_t>(std::find(layout.data.begin(), layout.data.end(), name) - layout.data.begin());
        if (at > 0 && header_stays(c, layout.data[at - 1], layout.payload_start[at - 1])) return true;
        for (size_t j = at + 1; j < layout.data.size(); ++j) {
            if (header_stays(c, layout.data[j], layout.payload_start[j])) return true;
        }
        return false;
    };
    for (Harm& harm : c.harms) {
        if (harm.kind != Kind::foreign) continue;
        if (is_data_name(harm.file) && (!data_told || !told_by_neighbours(harm.file))) harm.kind = Kind::lose;
        if (is_recovery_name(harm.file)) {
            const auto at = static_cast<size_t>(std::find(layout.recovery.begin(), layout.recovery.end(), harm.file) -
                                                layout.recovery.begin());
            const size_t group = std::min(layout.group_of_recovery(at, per_group), layout.groups - 1);
            if (c.uuencode || !group_told[group]) harm.kind = Kind::lose;
        }
    }
}

// A run named by a first data section whose header may not hold finds
// its set only as far as the other headers tell; such a case is held to
// the rest, not to the guarantee. A byte changed in its payload, or bytes
// added after it, leave its header whole.
bool first_header_harmed(const Case& c)
{
    return c.first == "X.001" && !header_stays(c, "X.001", c.first_payload);
}

RunResult run_in(const ScratchDir& dir, const Case& c, bool check)
{
    std::vector<std::string> args;
    if (check) args.emplace_back("--check");
    if (c.uuencode) args.emplace_back("-u");
    args.push_back(c.first);
    // Standard input is empty: every prompt meets its end, which rebuilds.
    return run_plivanto(dir, args);
}

std::string tail_of(const std::string& text)
{
    return text.size() > 1500 ? "..." + text.substr(text.size() - 1500) : text;
}

// One case, from its seed: false when krovet refused the size (too small
// for the recovery sections), so no case was run.
bool run_case(uint32_t seed, Family family)
{
    Random random(seed);
    Case c;
    c.seed = seed;
    c.family = family;
    choose_set(random, c);
    const size_t per_group = static_cast<size_t>(std::stoul(c.options[c.uuencode ? 2 : 1]));

    ScratchDir dir;
    ScratchDir other;
    dir.write("X.BIN", c.original);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"X.BIN", c.size});
    const RunResult cut = run_krovet(dir, args);
    if (cut.status != 0 && cut.out.find("too small") != std::string::npos) return false;
    EXPECT_EQ(cut.status, 0) << krovet_line(c) << "\n" << cut.out << cut.err;
    if (cut.status != 0) return false;
    fs::remove(dir.at("X.BIN"));
    const Layout layout = layout_of(dir, per_group);
    c.first_payload = layout.payload_start.empty() ? 0 : layout.payload_start[0];
    EXPECT_EQ(layout.recovery.size() % per_group, 0u) << krovet_line(c);

    // The other cut: the same name and length, a byte of each data
    // section's payload changed (and sometimes a byte more at its end).
    std::string variant = c.original;
    size_t offset = 0;
    for (size_t i = 0; i < layout.data.size(); ++i) {
        const size_t payload = dir.read(layout.data[i]).size() - layout.payload_start[i];
        if (payload > 0 && !c.uuencode && offset + payload <= variant.size()) {
            const size_t at = offset + payload / 2;
            variant[at] = static_cast<char>(variant[at] ^ 0x20);
            c.variant_flips.push_back(at);
        }
        offset += payload;
    }
    if (c.uuencode) {
        // The payloads are uuencoded text: a byte in the middle of the file.
        const size_t at = variant.size() / 2;
        variant[at] = static_cast<char>(variant[at] ^ 0x20);
        c.variant_flips.push_back(at);
    }
    if (c.variant_longer) variant.push_back('V');
    other.write("X.BIN", variant);
    const RunResult other_cut = run_krovet(other, args);
    if (other_cut.status != 0) return false;  // a byte more can need another size

    choose_harms(random, dir, other, layout, per_group, c);
    keep_the_original_told(layout, per_group, c);
    for (const Harm& harm : c.harms) apply(dir, other, harm);
    // Named by a recovery section when the first data section is lost, and
    // sometimes anyway.
    c.first = "X.001";
    std::vector<std::string> recovery_present;
    for (const std::string& name : dir.names()) {
        if (is_recovery_name(name)) recovery_present.push_back(name);
    }
    if ((!dir.exists("X.001") || chance(random, 25)) && !recovery_present.empty()) {
        c.first = recovery_present[pick(random, 0, recovery_present.size() - 1)];
    }

    const std::string where = reproduction(c);
    const std::vector<std::string> before = dir.names();
    const RunResult check = run_in(dir, c, true);
    EXPECT_EQ(dir.names(), before) << "--check wrote into the directory\n" << where;
    const RunResult run = run_in(dir, c, false);

    const bool done = run.status == 0;
    const std::string shown = "\n--check said (" + std::to_string(check.status) + "):\n" + tail_of(check.out) +
                              "\nthe run said (" + std::to_string(run.status) + "):\n" + tail_of(run.out) + run.err +
                              "\n" + where;
    EXPECT_TRUE(run.status == 0 || run.status == 1) << "a status no failure has" << shown;
    if (done) {
        EXPECT_TRUE(dir.exists("X.BIN") && dir.read("X.BIN") == c.original) << "status 0 over another file" << shown;
    } else {
        EXPECT_EQ(run.out.find("Done"), std::string::npos) << "\"Done\" though the run failed" << shown;
        EXPECT_EQ(dir.names(), before) << "a failed run left files" << shown;
    }
    const bool repaired = run.out.find("\nRepaired section : ") != std::string::npos;
    const int agreeing = !done ? 1 : repaired ? 2 : 0;
    EXPECT_EQ(check.status, agreeing) << "--check disagrees with the run" << shown;
    if (within_guarantee(family) && !first_header_harmed(c)) {
        EXPECT_TRUE(done) << "within the guarantee, yet no repair" << shown;
    }
    return true;
}

// Cases from `first_seed` on; PLIVANTO_PROPERTY_SEED runs one alone. Most
// sizes fit; at least half the cases must have been cut.
void run_family(Family family, uint32_t first_seed, int cases)
{
    if (const char* alone = std::getenv("PLIVANTO_PROPERTY_SEED")) {
        run_case(static_cast<uint32_t>(std::stoul(alone)), family);
        return;
    }
    int ran = 0;
    for (int n = 0; n < cases; ++n) ran += run_case(first_seed + static_cast<uint32_t>(n), family) ? 1 : 0;
    EXPECT_GE(ran * 2, cases) << "too many sizes refused";
}

// Under wine every run costs far more: a few cases there. The tests named
//  fail on cases that show what the repair and --check still get
// wrong; they run with --gtest_also_run_disabled_tests.
const int cases_a_family = under_wine() ? 3 : 60;

TEST(RepairProperty, DataSectionsHarmedWithinTheGuaranteeAreRepaired)
{
    run_family(Family::data_within, 1000, cases_a_family);
}

TEST(RepairProperty, SectionsHarmedWithinTheGuaranteeRecoverySectionsCountedAreRepaired)
{
    run_family(Family::counted_within, 2000, cases_a_family);
}

TEST(RepairProperty, RecoverySectionsOfAnotherCutNeverRebuildAnotherFile)
{
    run_family(Family::foreign_recovery, 3000, cases_a_family);
}

TEST(RepairProperty, RecoverySectionsTradingPlacesNeverRebuildAnotherFile)
{
    run_family(Family::swapped, 4000, cases_a_family);
}

TEST(RepairProperty, AnyHarmEndsInTheOriginalOrAFailureTheCheckForetold)
{
    run_family(Family::anything, 5000, cases_a_family);
}

}  // namespace
