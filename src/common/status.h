// Outcomes inside the library. The entry points turn them into the public
// return codes; nothing inside deals in those numbers.
#ifndef SORVEL_COMMON_STATUS_H
#define SORVEL_COMMON_STATUS_H

namespace sorvel {

enum class [[nodiscard]] status{
    ok,
    no_start_code, // the frame holds no start code
    alloc_failed,  // a buffer could not be obtained
};

} // namespace sorvel

// Hands a failure on to the caller at once.
#define SORVEL_RETURN_IF_ERROR(expr)                                                                                   \
    do {                                                                                                               \
        const ::sorvel::status sorvel_status_ = (expr);                                                                \
        if (sorvel_status_ != ::sorvel::status::ok) return sorvel_status_;                                             \
    } while (0)

#endif
