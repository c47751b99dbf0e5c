// A byte buffer for input of any size held in memory once: one private mapping that grows by
// remapping (the kernel moves pages, nothing is copied), so holding n bytes never costs two
// copies of them, not even while growing; and a hand-over to a string that frees each part as
// it is copied.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace vesk {

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(ByteBuffer&& other) noexcept;
    ByteBuffer& operator=(ByteBuffer&& other) noexcept;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // Throws std::bad_alloc when the memory cannot be had, as a string would.
    void append(std::string_view data);
    // Drops the first n bytes; the memory behind what is gone goes back to the system.
    void consume(size_t n);

    std::string_view view() const { return {data_, size_}; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The bytes as one string, leaving the buffer empty. Each part of the buffer is given back
    // as soon as it is copied, so the two together never hold much more than the bytes once.
    std::string take();

private:
    void reserve(size_t want);
    void release();

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0; // bytes mapped, whole pages
    size_t touched_ = 0;  // how far the mapping has been written since memory was last given back
};

} // namespace vesk
