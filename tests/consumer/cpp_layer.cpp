// The installed C++ layer, found with find_package(mox) alone: a document
// written, read back and walked through mox.hpp.
#include "mox.hpp"

#include <cstdio>

int main() {
    uint8_t buffer[64];
    mox::writer w(std::span<uint8_t>(buffer, sizeof buffer));
    {
        // `document` and `sizes` stay open while in scope; the brace ends them in reverse order,
        // the array before the object, and both before finish().
        auto document = w.object();
        w.member("name", std::string_view("mox"));
        w.key("sizes");
        auto sizes = w.array();
        for (int size : {1, 300, -2}) w.write(size);
    }
    const moxw_close_result_t written = w.finish();
    if (written.problem.kind != MOX_PROBLEM_NONE) return 1;

    // Only the bytes written are read, as the rest of `buffer` was never set.
    mox::reader reader(std::span<const uint8_t>(buffer, written.written));
    const mox::tree tree = reader.read();
    if (reader.problem().kind != MOX_PROBLEM_NONE) return 1;
    int64_t sum = 0;
    for (mox::value size : tree.root()["sizes"]) sum += size.int64();
    // 1 + 300 - 2 gives 299, and a key that was not written must find nothing.
    if (tree.root()["name"].text() != "mox" || sum != 299 || tree.root().find("other")) {
        std::fprintf(stderr, "read back: name %.*s, sum %lld\n", (int)tree.root()["name"].text().size(),
                     tree.root()["name"].text().data(), (long long)sum);
        return 1;
    }
    return 0;
}
