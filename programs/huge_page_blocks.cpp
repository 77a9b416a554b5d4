// fromjson's operator new: blocks of a megabyte or more (the parser's buffers,
// sized from the input) come in huge pages where the kernel offers them on
// request. Each 4 KiB page of a fresh block otherwise costs a fault, and on
// a large document those faults were half of the process's time. Smaller
// blocks come from malloc as before; every block is given back by free.
#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
constexpr std::size_t HUGE_FROM = std::size_t{1} << 20;

void *block_of(std::size_t size) noexcept {
    if (size < HUGE_FROM) return std::malloc(size ? size : 1);
    const std::size_t rounded = (size + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    void *block = std::aligned_alloc(HUGE_PAGE, rounded);
#ifdef MADV_HUGEPAGE
    if (block) madvise(block, rounded, MADV_HUGEPAGE); // advice: refused, the block still serves
#endif
    return block;
}

void *block_or_throw(std::size_t size) {
    void *block = block_of(size);
    if (!block) throw std::bad_alloc();
    return block;
}

} // namespace

void *operator new(std::size_t size) { return block_or_throw(size); }
void *operator new[](std::size_t size) { return block_or_throw(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept { return block_of(size); }
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept { return block_of(size); }
void operator delete(void *block) noexcept { std::free(block); }
void operator delete[](void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }
void operator delete[](void *block, std::size_t) noexcept { std::free(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { std::free(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { std::free(block); }
