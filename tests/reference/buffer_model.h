// Which buffers an instance holds and which blocks each call asks the heap
// for, after the rules in include/sorvel.h, kept one call at a time: the
// tests and fuzzers that refuse allocations predict each call's outcome with
// it.
#ifndef SORVEL_TESTS_BUFFER_MODEL_H
#define SORVEL_TESTS_BUFFER_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sorvel::reference {

class buffer_model {
public:
    // ebsp_tmp_buf, nal_buf, main_buf, emb_buf: the order they are obtained.
    static constexpr int BUFFERS = 4;
    static constexpr int EMBEDDED = 3;

    enum class kind { none, growth, recovery, shrink };
    struct plan {
        kind what = kind::none;
        std::vector<int> obtains; // buffers asked for, in order
        std::size_t frame_bytes = 0;
        std::size_t spare = 0;
        // A refused request fails the call (-3); a shrink just keeps the old
        // buffers.
        bool required() const { return what == kind::growth || what == kind::recovery; }
    };

    buffer_model();

    // The blocks a call with a frame of `frame_size` asks for; only calls
    // whose arguments are valid count. Call settle() with the outcome next.
    plan next_call(std::int32_t frame_size);
    // `refused`: the 1-based request of the plan that the heap refused, or 0.
    // True when the call fails for it.
    bool settle(const plan &p, int refused);

    bool present(int buffer) const { return present_[buffer]; }
    // Bytes the block of `buffer` was obtained with (for emb_buf, as the
    // library sizes it from frame bytes).
    std::size_t block_bytes(int buffer) const;
    int held() const;

private:
    bool present_[BUFFERS];
    std::size_t frames_[BUFFERS]; // frame bytes each buffer was sized for
    int window_calls_ = 0;
    std::size_t window_peak_ = 0;
};

} // namespace sorvel::reference

#endif
