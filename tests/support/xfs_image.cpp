/*
 * Builds a throwaway XFS file system in steps that each need the one before: root and tools
 * checked, image file made, formatted, attached to a loop device, mounted. The first step that
 * fails leaves its reason in why_not_ and ends the constructor. device_ and mounted_ record how
 * far it got, and the destructor undoes just that, unmounting before it detaches.
 */
#include "support/xfs_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <initializer_list>

namespace {

// The least mkfs.xfs makes; sparse, so only what it writes takes room.
constexpr off_t image_size = off_t{320} << 20;

// Where the system keeps `tool`, or "" where it has none.
std::string find_tool(const std::string& tool)
{
    // Tried in this order, whatever PATH holds; the first executable match wins.
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + tool;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

std::string first_line(const std::string& text)
{
    // Without an LF, find gives npos and the whole text is returned.
    return text.substr(0, text.find('\n'));
}

bool make_sparse_file(const std::string& path, off_t size)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    const bool sized = ::ftruncate(fd, size) == 0;
    // Closed whether or not ftruncate worked, so the descriptor does not leak on failure.
    return ::close(fd) == 0 && sized;
}

}  // namespace

XfsImage::XfsImage()
{
    if (::geteuid() != 0) {
        why_not_ = "mounting an XFS image needs root";
        return;
    }
    const std::string mkfs = find_tool("mkfs.xfs");
    const std::string losetup = find_tool("losetup");
    const std::string mount = find_tool("mount");
    if (mkfs.empty() || losetup.empty() || mount.empty()) {
        why_not_ = "mkfs.xfs (xfsprogs), losetup or mount is missing";
        return;
    }
    const std::string image = dir_.at("xfs.img");
    if (!make_sparse_file(image, image_size)) {
        why_not_ = "cannot make the image file";
        return;
    }
    const RunResult made = run_program(mkfs, {"-q", "-m", "reflink=1", image}, dir_.path());
    if (made.status != 0) {
        why_not_ = "mkfs.xfs failed: " + first_line(made.err);
        return;
    }
    const RunResult attached = run_program(losetup, {"--find", "--show", image}, dir_.path());
    if (attached.status != 0) {
        why_not_ = "no loop device: " + first_line(attached.err);
        return;
    }
    // losetup --show prints the device it chose, with an LF that has to go before mount can use
    // the path. Once this is set the destructor detaches the device, even when the mount below
    // fails.
    device_ = first_line(attached.out);
    dir_.make_dir("mnt");
    const RunResult mounting = run_program(mount, {"-t", "xfs", device_, dir_.at("mnt")}, dir_.path());
    if (mounting.status != 0) {
        why_not_ = "cannot mount the image: " + first_line(mounting.err);
        return;
    }
    mounted_ = true;
}

XfsImage::~XfsImage()
{
    if (mounted_) {
        const std::string umount = find_tool("umount");
        // Lazily where something still holds it: the device is then let go
        // once nothing does, and the detach below marks it to go then too.
        if (run_program(umount, {dir_.at("mnt")}, dir_.path()).status != 0) {
            (void)run_program(umount, {"-l", dir_.at("mnt")}, dir_.path());
        }
    }
    if (!device_.empty()) (void)run_program(find_tool("losetup"), {"-d", device_}, dir_.path());
}
