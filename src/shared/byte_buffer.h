// A block of bytes on the heap, left as it comes: every block here is
// filled by a read or a decode before it is used, and zeroing a megabyte
// first costs a page fault per page on every run.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

template <typename Byte>
class ByteBuffer {
public:
    ByteBuffer() = default;
    // new[] without an initialiser leaves the bytes as they are (the
    // standard library of clang 14 has no make_unique_for_overwrite).
    explicit ByteBuffer(size_t size) : bytes_(new Byte[size]), size_(size) {}

    Byte* data() { return bytes_.get(); }
    const Byte* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Byte& operator[](size_t at) { return bytes_[at]; }
    std::span<Byte> span() { return {bytes_.get(), size_}; }
    operator std::span<Byte>() { return span(); }  // NOLINT(google-explicit-constructor): passed as a block
    void swap(ByteBuffer& other) noexcept
    {
        std::swap(bytes_, other.bytes_);
        std::swap(size_, other.size_);
    }

private:
    std::unique_ptr<Byte[]> bytes_;
    size_t size_ = 0;
};
