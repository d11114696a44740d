// The instance's output: one block that grows to the largest access unit
// written and is then kept, so warm calls obtain no memory.
#ifndef SORVEL_MUX_OUT_BUFFER_H
#define SORVEL_MUX_OUT_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/alloc.h"

namespace sorvel::mux {

class out_buffer {
public:
    out_buffer() = default;
    out_buffer(const out_buffer &) = delete;
    out_buffer &operator=(const out_buffer &) = delete;
    ~out_buffer() { buf_free_aligned(data_); }

    // Room for `more` bytes past the end; false when the heap refuses, the
    // bytes written staying as they are.
    bool reserve(std::size_t more) {
        if (more <= cap_ - size_) return true;
        if (more > SIZE_MAX / 2 - size_) return false;
        std::size_t want = size_ + more;
        if (want < 2 * cap_) want = 2 * cap_;
        std::uint8_t *grown = buf_alloc_aligned(want);
        if (grown == nullptr) return false;
        if (size_ > 0) std::memcpy(grown, data_, size_);
        buf_free_aligned(data_);
        data_ = grown;
        cap_ = want;
        return true;
    }
    // Unchecked: reserve() first.
    void put(std::uint8_t b) { data_[size_++] = b; }
    void append(const std::uint8_t *p, std::size_t n) {
        if (n == 0) return;
        std::memcpy(data_ + size_, p, n);
        size_ += n;
    }
    void clear() { size_ = 0; }
    void truncate(std::size_t size) { size_ = size; }
    const std::uint8_t *data() const { return data_; }
    std::uint8_t *data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t cap_ = 0;
};

} // namespace sorvel::mux

#endif
