// A small XFS file system for one test, where copies can share blocks.
#pragma once

#include <string>

#include "support/program_runner.h"

// An image file in a scratch directory, formatted with mkfs.xfs, attached
// to a loop device and mounted beside it; unmounted and detached when
// dropped, however the test ends. Only root can make one, on a machine
// with loop devices and mkfs.xfs; where it cannot be made, why_not() says
// why in one line.
class XfsImage {
public:
    XfsImage();
    ~XfsImage();
    XfsImage(const XfsImage&) = delete;
    XfsImage& operator=(const XfsImage&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }
    // A path on the mounted file system.
    std::string at(const std::string& name) const { return dir_.at("mnt/" + name); }

private:
    ScratchDir dir_;  // removed once the destructor has unmounted what it holds
    std::string device_;
    bool mounted_ = false;
    std::string why_not_;
};
