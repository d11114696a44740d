// Preloaded into the tool by outputs.py: allocation number N through
// operator new (SORVEL_FAIL_ALLOC=N, counting from 1) fails with
// std::bad_alloc, as when memory runs out; the others go to malloc.
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> made{0};

long failing() {
    static const long n = [] {
        const char *s = std::getenv("SORVEL_FAIL_ALLOC");
        return s != nullptr ? std::atol(s) : 0L;
    }();
    return n;
}

void *allocate(std::size_t size) {
    if (++made == failing()) throw std::bad_alloc();
    void *p = std::malloc(size != 0 ? size : 1);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
