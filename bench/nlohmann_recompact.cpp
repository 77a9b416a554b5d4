// The recompact filter written with nlohmann-json, for the whole-process
// comparison: read the file, decode it, encode it counted and typed, write
// the result to standard output.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 2) return 0;
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "nlohmann_recompact: cannot open %s\n", argv[1]);
        return 2;
    }
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    nlohmann::json tree = nlohmann::json::from_ubjson(input, true, false);
    if (tree.is_discarded()) {
        std::fprintf(stderr, "nlohmann_recompact: %s: not a document\n", argv[1]);
        return 1;
    }
    std::vector<uint8_t> output = nlohmann::json::to_ubjson(tree, true, true);
    std::fwrite(output.data(), 1, output.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}
