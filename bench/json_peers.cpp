// The peers of fromjson and tojson for the whole-process comparison, one
// program with three modes; each reads the file in one piece and writes its
// result to standard output:
//   nlohmann-fromjson FILE  json::parse, then to_ubjson counted and typed
//   nlohmann-tojson FILE    from_ubjson, then dump
//   simdjson-parse FILE     simdjson's DOM parse alone, writing nothing
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool put(const void *data, size_t size) { return std::fwrite(data, 1, size, stdout) == size && std::fflush(stdout) == 0; }

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: json_peers nlohmann-fromjson|nlohmann-tojson|simdjson-parse FILE\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "simdjson-parse") {
        simdjson::padded_string text;
        simdjson::dom::parser parser;
        simdjson::dom::element root;
        if (simdjson::padded_string::load(argv[2]).get(text) || parser.parse(text).get(root)) return 1;
        return 0;
    }
    const std::string input = read_file(argv[2]);
    if (mode == "nlohmann-fromjson") {
        const nlohmann::json tree = nlohmann::json::parse(input, nullptr, false);
        if (tree.is_discarded()) return 1;
        const std::vector<uint8_t> output = nlohmann::json::to_ubjson(tree, true, true);
        return put(output.data(), output.size()) ? 0 : 1;
    }
    if (mode == "nlohmann-tojson") {
        const nlohmann::json tree = nlohmann::json::from_ubjson(input, true, false);
        if (tree.is_discarded()) return 1;
        const std::string output = tree.dump();
        return put(output.data(), output.size()) ? 0 : 1;
    }
    return 2;
}
