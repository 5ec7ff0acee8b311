// The bytes a cut of standard input takes, in order: payloads it already
// wrote and takes again (sections cut anew, or the pieces an input was
// first held in), then what is still to be read, raw or uuencoded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "shared/byte_buffer.h"
#include "shared/file_ops.h"
#include "krovet/split.h"
#include "krovet/uuencoder.h"

class PendingFiles;

// Where a written file's payload lies in it.
struct PayloadExtent {
    uint64_t offset = 0;
    uint64_t length = 0;
};

// Files of `pending`, from index `first` on, `count` of them, each holding
// the payload `extent_of(k)` tells (k from 0). Each is removed once it has
// been read.
struct WrittenRun {
    size_t first = 0;
    int64_t count = 0;
    std::function<PayloadExtent(int64_t k)> extent_of;
};

class StreamSource : public PayloadSource {
public:
    // Reads `fd`, `name` in messages; with `uuencode`, its uuencoding under
    // a begin line naming `begin_name`.
    StreamSource(int fd, const char* name, bool uuencode, const std::string& begin_name, PendingFiles& pending);

    // Puts `run` before every byte not yet taken.
    void take_again(WrittenRun run);

    // Appends up to `length` bytes to `out` (`out_name` in messages) and
    // extends `crc` over them (when given); returns how many, fewer only at
    // the end.
    uint64_t copy_up_to(int out, uint64_t length, uint32_t* crc, const std::string& out_name);
    // True when at least one more byte follows (one block is read ahead).
    bool more();
    // The bytes read from the input so far (with uuencoding, of its text),
    // for a meter on another thread.
    uint64_t read_so_far() const { return read_.load(); }

    // As a source of known size: exactly the bytes asked for.
    uint32_t copy_into(int section, uint64_t length, const std::string& section_name) override;
    void read_into(unsigned char* bytes, size_t length) override;
    bool at_end() override { return !more(); }

private:
    struct Run {
        WrittenRun files;
        int64_t next = 0;     // the file being read
        uint64_t taken = 0;   // of its payload
        FileHandle open;
    };

    // The run whose next file has bytes left, opened there; nullptr when no
    // run is left.
    Run* current_run();
    void took(Run& run, uint64_t length);
    // Reads ahead from the input when nothing is held; false at its end.
    bool hold_some();

    int fd_;
    std::string name_;
    bool uuencode_;
    UuencodedSource encoded_;
    PendingFiles& pending_;
    std::deque<Run> runs_;
    ByteBuffer<unsigned char> held_;  // read from the input, not yet taken
    size_t held_from_ = 0;
    size_t held_to_ = 0;
    bool ended_ = false;  // the input said it has no more
    std::atomic<uint64_t> read_{0};
    ByteBuffer<unsigned char> copy_block_;
};
