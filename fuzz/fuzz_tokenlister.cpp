// Lists arbitrary bytes token by token and reads them with the library's
// reader, value after value: both must find the input clean, or damaged at
// the same offset with the same problem. Every line's bytes must be the
// input's own at its offset. No allocation is failed: the reader's
// out-of-memory is the one problem the token scan never finds.
#include "mox.h"
#include "mox_test_util.h"
#include "token_scan.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Formats every line and checks its bytes against the input.
class checking_printer : public token_printer {
  public:
    checking_printer(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    void print(const token_line &line) override {
        if (line.offset > size_ || line.length > size_ - line.offset) __builtin_trap();
        const size_t shown = line.length < TOKEN_BYTES_SHOWN ? line.length : TOKEN_BYTES_SHOWN;
        if (std::memcmp(line.shown, data_ + line.offset, shown) != 0) __builtin_trap();
        if (format_token_line(line).empty()) __builtin_trap();
    }

  private:
    const uint8_t *data_;
    size_t size_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    memory_byte_source source(data, size);
    checking_printer printer(data, size);
    const token_scan_result scanned = scan_tokens(source, &printer);
    const mox_problem_t read = read_every_value(data, size);
    if (scanned.problem != read.kind) __builtin_trap();
    if (scanned.problem != MOX_PROBLEM_NONE && scanned.offset != read.offset) __builtin_trap();
    return 0;
}
