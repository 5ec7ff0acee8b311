/*
 * Serves bytes in order from two places: queued runs of files already written, then the input
 * descriptor through a one-block buffer. Copying to a file and reading into memory share one loop
 * shape: ask for the front run, and turn to the buffer only when no run is left. Bytes put back
 * therefore come out ahead of those already buffered. A used-up file is discarded on the next look
 * for a run, not by the step that took its last byte.
 */
#include "krovet/stream_source.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "shared/checksum.h"
#include "shared/copy_engine.h"
#include "shared/failure.h"
#include "shared/pending_files.h"

StreamSource::StreamSource(int fd, const char* name, bool uuencode, const std::string& begin_name,
                           PendingFiles& pending)
    : fd_(fd), name_(name), uuencode_(uuencode), pending_(pending), held_(copy_block_size), copy_block_(copy_block_size)
{
    if (uuencode) encoded_.reset(fd, begin_name);
}

void StreamSource::take_again(WrittenRun run)
{
    // Goes in front even of a run that is partly read: when sections are cut anew a second time,
    // the new files precede what is left of the older ones.
    Run taken;
    taken.files = std::move(run);
    runs_.push_front(std::move(taken));
}

StreamSource::Run* StreamSource::current_run()
{
    while (!runs_.empty()) {
        Run& run = runs_.front();
        if (run.next == run.files.count) {
            runs_.pop_front();
            continue;
        }
        const size_t index = run.files.first + static_cast<size_t>(run.next);
        const char* temporary = pending_.temporary(index).c_str();
        const PayloadExtent extent = run.files.extent_of(run.next);
        // An empty payload matches at once, so its file is discarded without being opened.
        if (run.taken == extent.length) {
            // Read whole: its bytes are in the files written since.
            if (!run.open.close()) fail_reading(temporary);
            if (!pending_.discard(index)) fail_writing(temporary);
            ++run.next;
            run.taken = 0;
            continue;
        }
        if (!run.open.is_open()) {
            run.open = open_for_reading(temporary);
            // The offset skips the head: with a 40-byte head, reading starts at byte 40.
            if (!run.open.is_open() || !seek_to(run.open.fd(), static_cast<int64_t>(extent.offset + run.taken))) {
                fail_reading(temporary);
            }
        }
        return &run;
    }
    return nullptr;
}

bool StreamSource::hold_some()
{
    // Bytes still held must be taken before the buffer is filled again, or they would be
    // overwritten.
    if (held_from_ < held_to_) return true;
    held_from_ = 0;
    held_to_ = 0;
    // Never read again after the end: a terminal would wait for more.
    if (ended_) return false;
    const long n = uuencode_ ? encoded_.read(reinterpret_cast<char*>(held_.data()), held_.size())
                             : static_cast<long>(read_some(fd_, held_.data(), held_.size()));
    if (n < 0) fail_reading(name_.c_str());
    held_to_ = static_cast<size_t>(n);
    // Bytes taken again from runs are not counted, so cutting anew does not inflate the meter.
    read_ += held_to_;
    // Only a read of zero bytes marks the end; a short block does not.
    ended_ = n == 0;
    return n > 0;
}

uint64_t StreamSource::copy_up_to(int out, uint64_t length, uint32_t* crc, const std::string& out_name)
{
    uint64_t done = 0;
    while (done < length) {
        if (Run* run = current_run()) {
            // A piece stops at the file's end: asked for 1000 with 300 left, it copies 300 and the
            // next round moves to the following file.
            const uint64_t piece = std::min(length - done, run->files.extent_of(run->next).length - run->taken);
            switch (copy_exactly(run->open.fd(), out, piece, copy_block_, crc)) {
            case CopyResult::ok: break;
            case CopyResult::read_error:
            case CopyResult::input_changed:
                fail_reading(pending_.temporary(run->files.first + static_cast<size_t>(run->next)).c_str());
            case CopyResult::write_error: fail_writing(out_name.c_str());
            }
            run->taken += piece;
            done += piece;
            continue;
        }
        // The input ended early: the caller learns it from the smaller count.
        if (!hold_some()) break;
        const auto n = static_cast<size_t>(std::min<uint64_t>(held_to_ - held_from_, length - done));
        if (crc != nullptr) *crc = crc32_update(*crc, held_.data() + held_from_, n);
        if (!write_all(out, held_.data() + held_from_, n)) fail_writing(out_name.c_str());
        held_from_ += n;
        done += n;
    }
    return done;
}

bool StreamSource::more()
{
    // Runs are checked first, so the input is not read while written bytes remain.
    return current_run() != nullptr || hold_some();
}

uint32_t StreamSource::copy_into(int section, uint64_t length, const std::string& section_name)
{
    uint32_t crc = 0;
    // Here the size was promised, so a short count is a failure.
    if (copy_up_to(section, length, &crc, section_name) != length) fail_reading(name_.c_str());
    return crc;
}

void StreamSource::read_into(unsigned char* bytes, size_t length)
{
    for (size_t done = 0; done < length;) {
        if (Run* run = current_run()) {
            const auto piece = static_cast<size_t>(
                std::min<uint64_t>(length - done, run->files.extent_of(run->next).length - run->taken));
            if (read_fully(run->open.fd(), bytes + done, piece) != static_cast<ssize_t>(piece)) {
                fail_reading(pending_.temporary(run->files.first + static_cast<size_t>(run->next)).c_str());
            }
            run->taken += piece;
            done += piece;
            continue;
        }
        if (!hold_some()) fail_reading(name_.c_str());
        const size_t n = std::min(held_to_ - held_from_, length - done);
        std::memcpy(bytes + done, held_.data() + held_from_, n);
        held_from_ += n;
        done += n;
    }
}
