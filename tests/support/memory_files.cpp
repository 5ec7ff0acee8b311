/*
 * Keeps a flat directory of files in memory and serves it through the file layer's table of system
 * calls. Installed puts the memory_ functions into that table and its destructor restores the
 * saved one. A call resolves its path to a Place or looks up its descriptor, then works on an
 * Inode that names and descriptors share, so bytes outlive their name while a descriptor is open.
 * One State holds everything behind one mutex: the entry points take it, and the helpers below
 * them rely on it being held. The functions in memory_files let a harness fill and inspect the
 * directory directly.
 */
#include "memory_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

// The one place the fuzz code sees the file layer's table.
#include "shared/system_calls.h"

namespace {

// A file's contents and locks, without its name: the name is only a key in State::files. Renaming
// therefore leaves open descriptors and held locks untouched.
struct Inode {
    uint64_t number = 0;
    std::vector<unsigned char> bytes;
    // flock's holders, by descriptor.
    int exclusive_holder = -1;
    std::set<int> shared_holders;
};

// One open of a file or directory. Position and access belong to the descriptor, so two opens of a
// file move independently but see each other's writes at once.
struct Descriptor {
    std::shared_ptr<Inode> file;  // nullptr: a directory
    uint64_t directory_inode = 0;
    int access = O_RDONLY;        // O_RDONLY, O_WRONLY or O_RDWR
    off_t position = 0;
};

// A directory's entries as they stood at opendir. memory_readdir hands out pointers into
// `entries`, so the vector must not change once the listing is open.
struct Listing {
    std::vector<dirent> entries;
    size_t next = 0;
};

// Shared by every file and directory here, so two FileIds differ only by inode number.
constexpr uint64_t device = 0x6d656d;  // "mem"
constexpr uint64_t current_inode = 1;
constexpr uint64_t parent_inode = 2;
// File numbers start above the two fixed directory numbers, so a file can't be mistaken for a
// directory by its identity.
constexpr uint64_t first_file_inode = 3;
// Past the kernel's default limit on descriptors (nr_open): a real one
// never has such a number, so a mix-up shows as EBADF, not as harm.
constexpr int first_descriptor = 1 << 20;
// Larger files are refused, as a full disk would: no input asks for them.
constexpr off_t size_limit = off_t{1} << 31;

// Everything the calls share. `saved` is the platform's table and means something only while
// `active` is set.
struct State {
    std::mutex mutex;  // the copy engine reads a CRC with pread on a thread of its own
    bool active = false;
    SystemCalls saved{};
    // std::less<> lets a string_view be looked up without building a string. The map's order is
    // also the order in which names are listed, so it doesn't depend on when files were created.
    std::map<std::string, std::shared_ptr<Inode>, std::less<>> files;
    std::map<int, Descriptor> descriptors;
    // Keyed by the listing's own address, which doubles as the DIR*. A foreign handle is merely
    // not found, and is never dereferenced.
    std::map<const Listing*, std::unique_ptr<Listing>> listings;
    uint64_t next_inode = first_file_inode;
    int next_descriptor = first_descriptor;

    // Restarts the numbering too, so each installation hands out the same inodes and descriptors
    // for the same calls. Leaves `active` and `saved` to Installed.
    void clear()
    {
        files.clear();
        descriptors.clear();
        listings.clear();
        next_inode = first_file_inode;
        next_descriptor = first_descriptor;
    }
};

State& state()
{
    // Built on first use, so it doesn't depend on the order in which globals are initialised.
    static State instance;
    return instance;
}

// Sets errno and gives the -1 of a failed system call, so a refusal fits on one return line.
int fail(int error)
{
    errno = error;
    return -1;
}

bool refuse(int error)
{
    errno = error;
    return false;
}

// What a path names in a flat directory.
struct Place {
    enum Kind { file, directory } kind = file;
    // Points into the caller's path, so it must be copied into a string before it is stored.
    std::string_view name;         // for a file
    uint64_t directory_inode = 0;  // for a directory
};

// False, with errno set, when the path cannot name anything here: it is
// empty, too long, or goes below the current directory.
bool resolve(const char* path, Place& place)
{
    // Leading "./" are peeled off one by one along with any extra slashes: ".//./a" becomes "./a"
    // and then "a". A slash still left afterwards means another directory, so "/a", "../a" and
    // "a/" all give ENOENT.
    std::string_view rest(path);
    if (rest.empty()) return refuse(ENOENT);
    // PATH_MAX counts the terminator, so a path of exactly that many characters is already too
    // long; NAME_MAX below doesn't count it.
    if (rest.size() >= PATH_MAX) return refuse(ENAMETOOLONG);
    while (rest.starts_with("./")) {
        rest.remove_prefix(2);
        while (rest.starts_with('/')) rest.remove_prefix(1);
    }
    // Empty here means something like "./", since an empty path was refused above.
    if (rest.empty() || rest == ".") {
        place = Place{Place::directory, {}, current_inode};
        return true;
    }
    if (rest == "..") {
        place = Place{Place::directory, {}, parent_inode};
        return true;
    }
    if (rest.find('/') != std::string_view::npos) return refuse(ENOENT);
    if (rest.size() > NAME_MAX) return refuse(ENAMETOOLONG);
    place = Place{Place::file, rest, 0};
    return true;
}

// Needs the mutex held. Returns a share in the file, which keeps it alive even if the caller then
// erases its name.
std::shared_ptr<Inode> find_file(std::string_view name)
{
    State& s = state();
    const auto found = s.files.find(name);
    return found == s.files.end() ? nullptr : found->second;
}

// Needs the mutex held. The pointer goes into the map, where it stays good when others are added,
// until this descriptor is erased.
Descriptor* find_descriptor(int fd)
{
    State& s = state();
    const auto found = s.descriptors.find(fd);
    return found == s.descriptors.end() ? nullptr : &found->second;
}

// Fills in a stat record; a null `file` means the directory whose number is given.
void describe(const Inode* file, uint64_t directory_inode, struct stat* info)
{
    *info = {};
    info->st_dev = device;
    info->st_nlink = 1;
    info->st_blksize = 4096;
    if (file == nullptr) {
        info->st_mode = S_IFDIR | 0755;
        info->st_ino = directory_inode;
        info->st_size = 4096;
        info->st_blocks = 8;
        return;
    }
    info->st_mode = S_IFREG | 0644;
    info->st_ino = file->number;
    info->st_size = static_cast<off_t>(file->bytes.size());
    // Every block there: no file has holes.
    info->st_blocks = static_cast<blkcnt_t>((file->bytes.size() + 511) / 512);
}

// Drops whatever lock `fd` holds and does nothing if it holds none, so callers needn't check
// first.
void release_lock(Inode& file, int fd)
{
    if (file.exclusive_holder == fd) file.exclusive_holder = -1;
    file.shared_holders.erase(fd);
}

int memory_open(const char* path, int flags, mode_t)
{
    const std::lock_guard hold(state().mutex);
    Place place;
    if (!resolve(path, place)) return -1;
    const int access = flags & O_ACCMODE;
    Descriptor descriptor;
    descriptor.access = access;
    if (place.kind == Place::directory) {
        // Comes before the EISDIR check, so an exclusive create on a directory reports that the
        // name is taken.
        if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fail(EEXIST);
        if (access != O_RDONLY || (flags & O_CREAT) != 0) return fail(EISDIR);
        descriptor.directory_inode = place.directory_inode;
    } else {
        std::shared_ptr<Inode> file = find_file(place.name);
        if (file != nullptr) {
            if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fail(EEXIST);
            // Every descriptor on the file sees it emptied; their positions stay where they were.
            // A read-only open ignores O_TRUNC.
            if ((flags & O_TRUNC) != 0 && access != O_RDONLY) file->bytes.clear();
        } else {
            if ((flags & O_CREAT) == 0) return fail(ENOENT);
            // The name is copied into the map, because place.name only points into the caller's
            // path.
            file = std::make_shared<Inode>();
            file->number = state().next_inode++;
            state().files.emplace(std::string(place.name), file);
        }
        descriptor.file = std::move(file);
    }
    // Numbers only go up and aren't reused until the state is cleared, so a descriptor used after
    // its close gives EBADF and can't reach another file.
    const int fd = state().next_descriptor++;
    state().descriptors.emplace(fd, std::move(descriptor));
    return fd;
}

int memory_close(int fd)
{
    const std::lock_guard hold(state().mutex);
    Descriptor* descriptor = find_descriptor(fd);
    if (descriptor == nullptr) return fail(EBADF);
    // Closing gives up this descriptor's lock. If the file was unlinked and this was its last
    // descriptor, the erase below frees its bytes as well.
    if (descriptor->file != nullptr) release_lock(*descriptor->file, fd);
    state().descriptors.erase(fd);
    return 0;
}

// Copies out of `descriptor`'s file at `offset`; -1 with errno set when it
// cannot be read.
ssize_t read_from(const Descriptor& descriptor, void* buffer, size_t size, off_t offset)
{
    // `offset` must not be negative: memory_pread checks it, and memory_seek never stores a
    // negative position.
    if (descriptor.file == nullptr) return fail(EISDIR);
    if (descriptor.access == O_WRONLY) return fail(EBADF);
    const std::vector<unsigned char>& bytes = descriptor.file->bytes;
    // At or past the end there is nothing to read. Returning here also keeps the subtraction below
    // from wrapping.
    if (offset >= static_cast<off_t>(bytes.size())) return 0;
    const size_t n = std::min(size, bytes.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, bytes.data() + offset, n);
    return static_cast<ssize_t>(n);
}

ssize_t write_into(const Descriptor& descriptor, const void* data, size_t size, off_t offset)
{
    if (descriptor.file == nullptr || descriptor.access == O_RDONLY) return fail(EBADF);
    // Comes before the resize, so writing nothing past the end doesn't make the file longer.
    if (size == 0) return 0;
    // An offset beyond the limit is clamped, which leaves no room instead of a negative number. A
    // write that doesn't fit is refused whole: with 10 bytes left, 11 give EFBIG and nothing is
    // stored.
    if (size > static_cast<size_t>(size_limit - std::min(offset, size_limit))) return fail(EFBIG);
    std::vector<unsigned char>& bytes = descriptor.file->bytes;
    const size_t end = static_cast<size_t>(offset) + size;
    // Growing fills with zeros, so a gap between the old end and `offset` reads as zeros.
    if (end > bytes.size()) bytes.resize(end);
    std::memcpy(bytes.data() + offset, data, size);
    return static_cast<ssize_t>(size);
}

ssize_t memory_read(int fd, void* buffer, size_t size)
{
    const std::lock_guard hold(state().mutex);
    Descriptor* descriptor = find_descriptor(fd);
    if (descriptor == nullptr) return fail(EBADF);
    const ssize_t n = read_from(*descriptor, buffer, size, descriptor->position);
    // Moves on by what was read; at the end or on failure the position stays.
    if (n > 0) descriptor->position += n;
    return n;
}

ssize_t memory_pread(int fd, void* buffer, size_t size, off_t offset)
{
    const std::lock_guard hold(state().mutex);
    const Descriptor* descriptor = find_descriptor(fd);
    if (descriptor == nullptr) return fail(EBADF);
    if (offset < 0) return fail(EINVAL);
    // Uses the given offset and leaves the descriptor's position alone, so it can run beside
    // sequential reads on the same descriptor.
    return read_from(*descriptor, buffer, size, offset);
}

ssize_t memory_write(int fd, const void* data, size_t size)
{
    const std::lock_guard hold(state().mutex);
    Descriptor* descriptor = find_descriptor(fd);
    if (descriptor == nullptr) return fail(EBADF);
    const ssize_t n = write_into(*descriptor, data, size, descriptor->position);
    if (n > 0) descriptor->position += n;
    return n;
}

ssize_t memory_pwrite(int fd, const void* data, size_t size, off_t offset)
{
    const std::lock_guard hold(state().mutex);
    const Descriptor* descriptor = find_descriptor(fd);
    if (descriptor == nullptr) return fail(EBADF);
    if (offset < 0) return fail(EINVAL);
    return write_into(*descriptor, data, size, offset);
}

off_t memory_seek(int fd, off_t offset, int whence)
{
    const std::lock_guard hold(state().mutex);
    Descriptor* descriptor = find_descriptor(fd);
    if (descriptor == nullptr) return fail(EBADF);
    // A directory counts as empty: SEEK_END starts at 0, and a search for data or holes always
    // ends in ENXIO.
    const off_t size = descriptor->file != nullptr ? static_cast<off_t>(descriptor->file->bytes.size()) : 0;
    off_t target = 0;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = descriptor->position + offset; break;
    case SEEK_END: target = size + offset; break;
    // Without holes the data is everywhere before the end, the only hole after it.
    case SEEK_DATA:
        // In a file of 10 bytes, offset 3 finds data at 3 and a hole at 10; offset 10 finds
        // neither.
        if (offset < 0 || offset >= size) return fail(ENXIO);
        target = offset;
        break;
    case SEEK_HOLE:
        if (offset < 0 || offset >= size) return fail(ENXIO);
        target = size;
        break;
    default: return fail(EINVAL);
    }
    // Checked before the position is stored, so a failed seek changes nothing. A target past the
    // end is allowed, and a later write fills the gap.
    if (target < 0) return fail(EINVAL);
    descriptor->position = target;
    return target;
}

int memory_stat_fd(int fd, struct stat* info)
{
    const std::lock_guard hold(state().mutex);
    const Descriptor* descriptor = find_descriptor(fd);
    if (descriptor == nullptr) return fail(EBADF);
    describe(descriptor->file.get(), descriptor->directory_inode, info);
    return 0;
}

// Takes no lock, because both of its callers already hold the mutex and std::mutex can't be locked
// twice by one thread.
int stat_path(const char* path, struct stat* info)
{
    Place place;
    if (!resolve(path, place)) return -1;
    if (place.kind == Place::directory) {
        describe(nullptr, place.directory_inode, info);
        return 0;
    }
    const std::shared_ptr<Inode> file = find_file(place.name);
    if (file == nullptr) return fail(ENOENT);
    describe(file.get(), 0, info);
    return 0;
}

int memory_stat_link(const char* path, struct stat* info)
{
    const std::lock_guard hold(state().mutex);
    return stat_path(path, info);
}

int memory_truncate(int fd, off_t length)
{
    const std::lock_guard hold(state().mutex);
    const Descriptor* descriptor = find_descriptor(fd);
    if (descriptor == nullptr) return fail(EBADF);
    if (length < 0 || descriptor->file == nullptr || descriptor->access == O_RDONLY) return fail(EINVAL);
    if (length > size_limit) return fail(EFBIG);
    // Works both ways: a longer length adds zeros. The descriptor's position is not changed, even
    // if it now lies past the end.
    descriptor->file->bytes.resize(static_cast<size_t>(length));
    return 0;
}

bool memory_identify(int fd, FileId& id)
{
    struct stat info {};
    // memory_stat_fd takes the mutex itself, so it must not be held here. memory_identify_path
    // below locks for itself because stat_path doesn't.
    if (memory_stat_fd(fd, &info) != 0) return false;
    id = FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return true;
}

bool memory_identify_path(const char* path, FileId& id)
{
    const std::lock_guard hold(state().mutex);
    struct stat info {};
    if (stat_path(path, &info) != 0) return false;
    id = FileId{static_cast<uint64_t>(info.st_dev), static_cast<uint64_t>(info.st_ino)};
    return true;
}

int memory_unlink(const char* path)
{
    const std::lock_guard hold(state().mutex);
    Place place;
    if (!resolve(path, place)) return -1;
    if (place.kind == Place::directory) return fail(EISDIR);
    const auto found = state().files.find(place.name);
    if (found == state().files.end()) return fail(ENOENT);
    // Open descriptors keep the bytes, as on a real file system.
    state().files.erase(found);
    return 0;
}

int memory_rename(const char* from, const char* to)
{
    const std::lock_guard hold(state().mutex);
    Place source;
    Place target;
    if (!resolve(from, source) || !resolve(to, target)) return -1;
    // The source is checked before the target, so a missing source gives ENOENT even if the target
    // is a directory.
    if (source.kind == Place::directory) return fail(EBUSY);
    const std::shared_ptr<Inode> file = find_file(source.name);
    if (file == nullptr) return fail(ENOENT);
    if (target.kind == Place::directory) return fail(EISDIR);
    // Without links two names can't share a file, so this is a rename onto its own name, such as
    // "a" to "./a": a success that changes nothing.
    if (find_file(target.name) == file) return 0;
    state().files.erase(state().files.find(source.name));
    // Replaces a file already under the target name. Its bytes remain for descriptors still open
    // on it.
    state().files.insert_or_assign(std::string(target.name), file);
    return 0;
}

int memory_flock(int fd, int operation)
{
    const std::lock_guard hold(state().mutex);
    const Descriptor* descriptor = find_descriptor(fd);
    if (descriptor == nullptr) return fail(EBADF);
    // A directory's lock is granted without being recorded, so it never conflicts.
    if (descriptor->file == nullptr) return 0;
    Inode& file = *descriptor->file;
    const int kind = operation & ~LOCK_NB;
    if (kind == LOCK_UN) {
        release_lock(file, fd);
        return 0;
    }
    if (kind != LOCK_EX && kind != LOCK_SH) return fail(EINVAL);
    // This descriptor's own share doesn't count: holders {fd} give 1 > 1, false, while {fd,
    // another} give 2 > 1, true.
    const bool others_share = file.shared_holders.size() > (file.shared_holders.contains(fd) ? 1U : 0U);
    const bool other_excludes = file.exclusive_holder >= 0 && file.exclusive_holder != fd;
    // Waiting could only be for this same run: it would never end.
    if (other_excludes || (kind == LOCK_EX && others_share)) return fail(EWOULDBLOCK);
    // Only after the conflict check, so a refused change from shared to exclusive keeps the shared
    // lock.
    release_lock(file, fd);
    if (kind == LOCK_EX) {
        file.exclusive_holder = fd;
    } else {
        file.shared_holders.insert(fd);
    }
    return 0;
}

dirent entry(const char* name, uint64_t inode, unsigned char type)
{
    dirent made{};
    made.d_ino = static_cast<ino_t>(inode);
    made.d_type = type;
    // The record starts zeroed and its last byte is never written, so the name is always
    // terminated.
    std::strncpy(made.d_name, name, sizeof made.d_name - 1);
    return made;
}

DIR* memory_opendir(const char* path)
{
    const std::lock_guard hold(state().mutex);
    Place place;
    if (!resolve(path, place)) return nullptr;
    if (place.kind == Place::file) {
        // A path that names a file tells the two failures apart: ENOTDIR if the file exists,
        // ENOENT if it doesn't.
        errno = find_file(place.name) != nullptr ? ENOTDIR : ENOENT;
        return nullptr;
    }
    auto listing = std::make_unique<Listing>();
    listing->entries.push_back(entry(".", place.directory_inode, DT_DIR));
    listing->entries.push_back(entry("..", parent_inode, DT_DIR));
    // The parent is known only by name: it holds nothing here.
    if (place.directory_inode == current_inode) {
        // A snapshot: files created, renamed or removed later don't show in this listing.
        for (const auto& [name, file] : state().files) listing->entries.push_back(entry(name.c_str(), file->number, DT_REG));
    }
    // Taken before the move, which passes on ownership but leaves the object at the same address.
    Listing* handle = listing.get();
    state().listings.emplace(handle, std::move(listing));
    return reinterpret_cast<DIR*>(handle);
}

dirent* memory_readdir(DIR* listing)
{
    const std::lock_guard hold(state().mutex);
    const auto found = state().listings.find(reinterpret_cast<const Listing*>(listing));
    if (found == state().listings.end()) {
        errno = EBADF;
        return nullptr;
    }
    Listing& open = *found->second;
    // The end returns nullptr with errno untouched, while an unknown handle sets EBADF; a caller
    // has to clear errno first to tell them apart. An entry stays valid until its listing is
    // closed.
    return open.next < open.entries.size() ? &open.entries[open.next++] : nullptr;
}

int memory_closedir(DIR* listing)
{
    const std::lock_guard hold(state().mutex);
    return state().listings.erase(reinterpret_cast<const Listing*>(listing)) == 1 ? 0 : fail(EBADF);
}

// Assigned entry by entry; a call added to SystemCalls needs its own line here to be served from
// memory.
SystemCalls memory_calls()
{
    SystemCalls calls{};
    calls.open = memory_open;
    calls.close = memory_close;
    calls.read = memory_read;
    calls.pread = memory_pread;
    calls.write = memory_write;
    calls.pwrite = memory_pwrite;
    calls.seek = memory_seek;
    calls.stat_fd = memory_stat_fd;
    calls.stat_link = memory_stat_link;
    calls.stat_path = memory_stat_link;  // no links here
    calls.truncate = memory_truncate;
    calls.identify = memory_identify;
    calls.identify_path = memory_identify_path;
    // No kernel copies: the block copy serves, as on a platform without them.
    calls.copy_file_range = [](int, int, size_t) -> ssize_t { return fail(ENOSYS); };
    calls.make_pipe = [](int*) { return fail(ENOSYS); };
    calls.splice = [](int, int, size_t) -> ssize_t { return fail(ENOSYS); };
    calls.reserve = [](int, off_t, off_t) { return fail(ENOSYS); };
    calls.shares_blocks = [](int) { return false; };
    calls.unlink = memory_unlink;
    calls.rename = memory_rename;
    calls.flock = memory_flock;
    calls.opendir = memory_opendir;
    calls.readdir = memory_readdir;
    calls.closedir = memory_closedir;
    return calls;
}

}  // namespace

namespace memory_files {

Installed::Installed()
{
    State& s = state();
    // A second installation would save the memory table as if it were the platform's, and wipe the
    // files of the first.
    if (s.active) std::abort();  // one directory at a time
    s.clear();
    // Has to come before the assignment below, or the platform's table would be lost. The swap
    // takes no lock, so no other thread may be making file calls meanwhile.
    s.saved = system_calls;
    system_calls = memory_calls();
    s.active = true;
}

Installed::~Installed()
{
    State& s = state();
    // The table goes back before the files are dropped. Descriptors and listings still open vanish
    // with them, so open_handles must be asked before this runs.
    system_calls = s.saved;
    s.active = false;
    s.clear();
}

bool active()
{
    return state().active;
}

void write(const std::string& name, const std::string& bytes)
{
    // Creates the file or replaces its contents. Each call locks for itself, so the mutex must not
    // be held here. A name that can't be a file, such as one with a subdirectory, aborts.
    const int fd = memory_open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || memory_write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        memory_close(fd) != 0) {
        std::abort();
    }
}

bool read(const std::string& name, std::string& bytes)
{
    const std::lock_guard hold(state().mutex);
    Place place;
    if (!resolve(name.c_str(), place) || place.kind != Place::file) return false;
    const std::shared_ptr<Inode> file = find_file(place.name);
    if (file == nullptr) return false;
    // Copies straight from the file without opening a descriptor, so open_handles doesn't change.
    // When false is returned, `bytes` is left as it was.
    bytes.assign(file->bytes.begin(), file->bytes.end());
    return true;
}

bool rename(const std::string& from, const std::string& to)
{
    // Replaces an existing target, as memory_rename does; on failure errno tells why.
    return memory_rename(from.c_str(), to.c_str()) == 0;
}

std::vector<std::string> names()
{
    const std::lock_guard hold(state().mutex);
    std::vector<std::string> all;
    // In sorted order, as the map keeps them; files that are unlinked but still open don't appear.
    for (const auto& [name, file] : state().files) all.push_back(name);
    return all;
}

size_t open_handles()
{
    const std::lock_guard hold(state().mutex);
    // Zero once everything opened has been closed, so a value above zero after a run points to a
    // descriptor or listing left open.
    return state().descriptors.size() + state().listings.size();
}

}  // namespace memory_files
