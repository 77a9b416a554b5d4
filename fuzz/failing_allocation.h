// Fails one allocation of the fuzzer's choosing, so the targets reach every
// out-of-memory path. The targets are linked with
// -Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc: the library's calls come
// here and go on to the allocator unless they are the chosen one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace failing_allocation {

// For the object's lifetime, takes the input's first byte as n: the n-th
// allocation (counting from 1) fails, or none when n is 0. The input is
// moved past that byte. Nothing fails once the object is gone, so the
// fuzzer's own allocations between inputs are left alone.
class Choice {
  public:
    Choice(const uint8_t **data, size_t *size);
    ~Choice();
    Choice(const Choice &) = delete;
    Choice &operator=(const Choice &) = delete;
};

// Whether the chosen allocation has been failed.
bool happened();

// Notes whether the chosen allocation is failed between its construction
// and the call to `failed`.
class Watch {
  public:
    Watch() : before_(happened()) {}
    bool failed() const { return !before_ && happened(); }

  private:
    bool before_;
};

} // namespace failing_allocation
