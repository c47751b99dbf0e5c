/*
 * Implements ByteBuffer over one anonymous private mapping. reserve() grows it with mremap,
 * append() copies bytes in, consume() shifts the rest to the front and returns idle pages with
 * madvise, and take() copies out in steps while freeing pages behind it. touched_ marks how far
 * writes have reached since memory was last returned, so consume() knows how much it can give
 * back. release() unmaps and zeroes all four fields, and the destructor, move assignment and
 * take() all end with it.
 */
#include "base/bytebuffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace vesk {

namespace {

size_t pageSize() {
    static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// Rounds up to a whole page; with 4096-byte pages, 5000 becomes 8192 and 0 stays 0.
size_t roundUp(size_t n) { return (n + pageSize() - 1) / pageSize() * pageSize(); }

constexpr size_t kFirst = 64 * 1024;
// take() copies and gives back this much at a time; consume() gives memory back once this much
// lies unused behind the bytes.
constexpr size_t kStep = 1 << 20;

} // namespace

ByteBuffer::~ByteBuffer() { release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)), touched_(std::exchange(other.touched_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        touched_ = std::exchange(other.touched_, 0);
    }
    return *this;
}

void ByteBuffer::release() {
    if (data_) ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = capacity_ = touched_ = 0;
}

void ByteBuffer::reserve(size_t want) {
    if (want <= capacity_) return;
    // Doubling costs address space only: pages are not backed until written.
    size_t cap = roundUp(std::max({want, kFirst, capacity_ * 2}));
    void* p = data_ ? ::mremap(data_, capacity_, cap, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(p);
    capacity_ = cap;
}

void ByteBuffer::append(std::string_view data) {
    if (data.empty()) return;
    // Growth past half of SIZE_MAX is refused, so neither size_ + data.size() nor the doubling in
    // reserve() can overflow.
    if (data.size() > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    reserve(size_ + data.size());
    std::memcpy(data_ + size_, data.data(), data.size());
    size_ += data.size();
    touched_ = std::max(touched_, size_);
}

void ByteBuffer::consume(size_t n) {
    n = std::min(n, size_);
    if (n == 0) return;
    size_ -= n;
    if (size_ > 0) std::memmove(data_, data_ + n, size_);
    if (size_ == 0 && capacity_ > kStep) {
        release();
        return;
    }
    // Pages past the kept bytes are returned only when at least kStep of written memory lies
    // beyond them. For example, keeping 10 bytes out of 3 MiB written keeps one page and returns
    // the rest, and touched_ restarts from size_.
    size_t kept = roundUp(size_);
    if (touched_ > kept && touched_ - kept >= kStep) {
        ::madvise(data_ + kept, roundUp(touched_) - kept, MADV_DONTNEED);
        touched_ = size_;
    }
}

std::string ByteBuffer::take() {
    std::string out;
    out.reserve(size_);
    size_t done = 0, freed = 0;
    while (done < size_) {
        size_t n = std::min(kStep, size_ - done);
        out.append(data_ + done, n);
        done += n;
        // Only whole pages behind the copied part are dropped, because a partial page still holds
        // bytes not yet copied.
        size_t whole = done / pageSize() * pageSize();
        if (whole > freed) {
            ::madvise(data_ + freed, whole - freed, MADV_DONTNEED);
            freed = whole;
        }
    }
    release();
    return out;
}

} // namespace vesk
