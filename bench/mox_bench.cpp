// mox_bench: mox against nlohmann-json (and py-ubjson, measured by
// pyubjson_bench.py and passed in with --py) on the same documents, in one
// process. For each file it prints one row of throughput (MB/s of the input
// size, MB = 10^6 bytes), the ratios, and the peak heap of a read relative
// to the input size.
//
//   mox_bench [--runs N] [--py PY.tsv] [--tsv OUT.tsv] FILE...
#include "heap_meter.h"

#include "mox.h"

#include <nlohmann/json.hpp>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <climits>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using json = nlohmann::json;
using Bytes = std::vector<uint8_t>;

namespace {

// ------------------------------------------------------------- timing

// Time is this thread's CPU time (user and system): other work on a shared
// machine does not count, the kernel's share of reading a stream does.
struct Clock {
    using time_point = double;
    static double now() {
        timespec now;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
    }
};

double seconds_since(Clock::time_point start) { return Clock::now() - start; }

// A sample lasts at least this long: small documents are decoded many times
// per sample so the clock's resolution does not matter.
constexpr double MIN_SAMPLE_SECONDS = 0.02;

// One measured operation: it times its own measured part and returns the
// seconds, so setup and release stay outside the figure; the median lands
// in *seconds, the slowest sample over the fastest in *spread.
struct Timed {
    Timed(std::function<double()> operation_, double *seconds_, double *spread_)
        : operation(std::move(operation_)), seconds(seconds_), spread(spread_) {}
    std::function<double()> operation;
    double *seconds;
    double *spread;
    int repeats = 1;
    std::vector<double> samples;
};

// Runs every operation once for a warm-up, then takes `runs` samples of each
// in turn: sample 1 of every operation, then sample 2, and so on. Slow and
// quiet spells of a shared machine then fall on all of them alike, so the
// ratios between them hold even when the absolute figures drift.
void measure_interleaved(std::vector<Timed> &timed, int runs) {
    for (Timed &t : timed) {
        const double warm = t.operation();
        t.repeats = warm >= MIN_SAMPLE_SECONDS ? 1 : static_cast<int>(MIN_SAMPLE_SECONDS / std::max(warm, 1e-7)) + 1;
    }
    for (int run = 0; run < runs; ++run) {
        for (Timed &t : timed) {
            double total = 0;
            for (int i = 0; i < t.repeats; ++i) total += t.operation();
            t.samples.push_back(total / t.repeats);
        }
    }
    for (Timed &t : timed) {
        std::sort(t.samples.begin(), t.samples.end());
        *t.seconds = t.samples[t.samples.size() / 2];
        *t.spread = t.samples.front() > 0 ? t.samples.back() / t.samples.front() : 0;
    }
}

// ------------------------------------------------------------ results

struct Row {
    std::string name;
    size_t size = 0;
    double mox_read = 0, mox_stream = 0, mox_write = 0, mox_write_optimized = 0;
    double nlohmann_read = 0, nlohmann_write = 0;
    double py_read = 0, py_write = 0; // 0: not measured
    double py_mox_read = 0;           // mox read timed in turn with py-ubjson's, in its process
    double memcpy_rate = 0;
    double mox_peak = 0, nlohmann_peak = 0; // peak heap / input size
    double mox_read_pooled = 0, mox_peak_pooled = 0; // the same read into a pool
    double mox_walk = 0, nlohmann_sax = 0;           // every event, nothing built
    // Each figure's slowest sample over its fastest.
    struct {
        double mox_read = 0, mox_read_pooled = 0, mox_stream = 0, mox_walk = 0, mox_write = 0, mox_write_optimized = 0;
        double nlohmann_read = 0, nlohmann_write = 0, nlohmann_sax = 0, memcpy = 0;
    } spread;
    std::string note;
};

double rate(size_t size, double seconds) { return seconds > 0 ? size / seconds / 1e6 : 0; }

// ---------------------------------------------------------------- mox

Bytes load_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

moxr_dynamic_t mox_read_memory(const Bytes &input, bool *complete) {
    moxr_context_t *reader = moxr_open_memory(input.data(), input.data() + input.size());
    moxr_dynamic_t tree = moxr_read_dynamic(reader);
    *complete = moxr_get_problem(reader).kind == MOX_PROBLEM_NONE;
    *complete = moxr_close_context(reader) == input.size() && *complete;
    return tree;
}

double time_mox_read_memory(const Bytes &input) {
    bool complete;
    Clock::time_point start = Clock::now();
    moxr_dynamic_t tree = mox_read_memory(input, &complete);
    double elapsed = seconds_since(start);
    moxr_cleanup_dynamic(&tree);
    return elapsed;
}

// The read into a pool, which is reset after the measured part, so that
// the next read finds its memory as a read into the heap finds the heap's.
double time_mox_read_pooled(const Bytes &input, moxr_pool_t *pool) {
    Clock::time_point start = Clock::now();
    moxr_context_t *reader = moxr_open_memory(input.data(), input.data() + input.size());
    moxr_read_dynamic_pooled(reader, pool);
    moxr_close_context(reader);
    double elapsed = seconds_since(start);
    moxr_pool_reset(pool);
    return elapsed;
}

// The most heap a read into a new pool takes, the pool included.
size_t peak_of_mox_read_pooled(const Bytes &input) {
    heap_meter_start();
    moxr_pool_t *pool = moxr_pool_create();
    time_mox_read_pooled(input, pool);
    const size_t peak = heap_meter_stop();
    moxr_pool_release(pool);
    return peak;
}

// The stream is the file itself (from the page cache after the warm-up),
// opened and closed inside the measured part.
double time_mox_read_stream(const std::string &path) {
    Clock::time_point start = Clock::now();
    moxr_context_t *reader = moxr_open_file(std::fopen(path.c_str(), "rb"));
    moxr_dynamic_t tree = moxr_read_dynamic(reader);
    moxr_close_context(reader);
    double elapsed = seconds_since(start);
    moxr_cleanup_dynamic(&tree);
    return elapsed;
}

size_t mox_write_memory(const moxr_dynamic_t &tree, Bytes &output, uint8_t optimize) {
    moxw_context_t *writer = moxw_open_memory(output.data(), output.data() + output.size());
    moxrw_write_dynamic(writer, tree, optimize);
    return moxw_close_context(writer);
}

// Every event of the document from memory, each one looked at.
double time_mox_walk(const Bytes &input) {
    Clock::time_point start = Clock::now();
    moxr_context_t *reader = moxr_open_memory(input.data(), input.data() + input.size());
    moxr_event_t event;
    size_t kinds = 0;
    while (moxr_next_event(reader, &event)) kinds += event.kind;
    moxr_close_context(reader);
    double elapsed = seconds_since(start);
    if (kinds == 0) std::abort(); // keeps the walk observable
    return elapsed;
}

// ----------------------------------------------------------- nlohmann

// A SAX handler that takes every event and keeps nothing.
struct IgnoringSax {
    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(json::number_integer_t) { return true; }
    bool number_unsigned(json::number_unsigned_t) { return true; }
    bool number_float(json::number_float_t, const json::string_t &) { return true; }
    bool string(json::string_t &) { return true; }
    bool binary(json::binary_t &) { return true; }
    bool start_object(std::size_t) { return true; }
    bool key(json::string_t &) { return true; }
    bool end_object() { return true; }
    bool start_array(std::size_t) { return true; }
    bool end_array() { return true; }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &) { return false; }
};

double time_nlohmann_sax(const Bytes &input) {
    IgnoringSax handler;
    Clock::time_point start = Clock::now();
    json::sax_parse(input.begin(), input.end(), &handler, json::input_format_t::ubjson);
    return seconds_since(start);
}

json nlohmann_read(const Bytes &input) { return json::from_ubjson(input.begin(), input.end()); }

double time_nlohmann_read(const Bytes &input) {
    Clock::time_point start = Clock::now();
    json tree = nlohmann_read(input);
    double elapsed = seconds_since(start);
    return elapsed; // the tree is released outside the measured part
}

// Into a vector that keeps its capacity between runs, like mox's buffer.
double time_nlohmann_write(const json &tree, Bytes &output) {
    output.clear();
    Clock::time_point start = Clock::now();
    json::to_ubjson(tree, output);
    return seconds_since(start);
}

// -------------------------------------------------------------- a file

// Everything measured on one file. The trees and buffers live here for the
// whole measurement; the timed operations use them in turn.
void measure_file(Row &row, const std::string &path, const Bytes &input, int runs) {
    bool complete;
    heap_meter_start();
    moxr_dynamic_t mox_tree = mox_read_memory(input, &complete);
    row.mox_peak = static_cast<double>(heap_meter_stop()) / input.size();
    if (!complete) row.note += " mox-read-incomplete";
    row.mox_peak_pooled = static_cast<double>(peak_of_mox_read_pooled(input)) / input.size();
    moxr_pool_t *pool = moxr_pool_create();
    Bytes mox_output(2 * input.size() + 4096);
    for (uint8_t optimize = 0; optimize <= 1; ++optimize)
        if (mox_write_memory(mox_tree, mox_output, optimize) > mox_output.size()) row.note += " mox-output-cut";

    json nlohmann_tree;
    bool nlohmann_read_ok = true;
    try {
        heap_meter_start();
        nlohmann_tree = nlohmann_read(input);
        row.nlohmann_peak = static_cast<double>(heap_meter_stop()) / input.size();
    } catch (const std::exception &) {
        heap_meter_stop();
        nlohmann_read_ok = false;
        row.note += " nlohmann-failed";
    }
    Bytes nlohmann_output;
    nlohmann_output.reserve(2 * input.size() + 4096);
    Bytes copy(input.size());

    double mox_read = 0, mox_read_pooled = 0, mox_stream = 0, mox_write = 0, mox_write_optimized = 0;
    double nlohmann_read_seconds = 0, nlohmann_write_seconds = 0, memcpy_seconds = 0;
    double mox_walk = 0, nlohmann_sax = 0;
    auto time_mox_write = [&](uint8_t optimize) {
        Clock::time_point start = Clock::now();
        mox_write_memory(mox_tree, mox_output, optimize);
        return seconds_since(start);
    };
    std::vector<Timed> timed;
    auto &spread = row.spread;
    timed.push_back({[&] { return time_mox_read_memory(input); }, &mox_read, &spread.mox_read});
    timed.push_back({[&] { return time_mox_read_pooled(input, pool); }, &mox_read_pooled, &spread.mox_read_pooled});
    timed.push_back({[&] { return time_mox_read_stream(path); }, &mox_stream, &spread.mox_stream});
    timed.push_back({[&] { return time_mox_walk(input); }, &mox_walk, &spread.mox_walk});
    timed.push_back({[&] { return time_mox_write(0); }, &mox_write, &spread.mox_write});
    timed.push_back({[&] { return time_mox_write(1); }, &mox_write_optimized, &spread.mox_write_optimized});
    if (nlohmann_read_ok) {
        timed.push_back({[&] { return time_nlohmann_read(input); }, &nlohmann_read_seconds, &spread.nlohmann_read});
        timed.push_back({[&] { return time_nlohmann_write(nlohmann_tree, nlohmann_output); }, &nlohmann_write_seconds,
                         &spread.nlohmann_write});
        timed.push_back({[&] { return time_nlohmann_sax(input); }, &nlohmann_sax, &spread.nlohmann_sax});
    }
    timed.push_back({[&] {
                         Clock::time_point start = Clock::now();
                         std::memcpy(copy.data(), input.data(), input.size());
                         double elapsed = seconds_since(start);
                         // Keep the copy observable so the compiler cannot drop it.
                         if (copy.size() && copy[copy.size() / 2] != input[input.size() / 2]) std::abort();
                         return elapsed;
                     },
                     &memcpy_seconds, &spread.memcpy});
    measure_interleaved(timed, runs);
    moxr_cleanup_dynamic(&mox_tree);
    moxr_pool_release(pool);

    row.mox_read = rate(input.size(), mox_read);
    row.mox_read_pooled = rate(input.size(), mox_read_pooled);
    row.mox_stream = rate(input.size(), mox_stream);
    row.mox_write = rate(input.size(), mox_write);
    row.mox_write_optimized = rate(input.size(), mox_write_optimized);
    row.nlohmann_read = rate(input.size(), nlohmann_read_seconds);
    row.nlohmann_write = rate(input.size(), nlohmann_write_seconds);
    row.memcpy_rate = rate(input.size(), memcpy_seconds);
    row.mox_walk = rate(input.size(), mox_walk);
    row.nlohmann_sax = rate(input.size(), nlohmann_sax);
}

std::string base_name(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ------------------------------------------------------------- output

double ratio(double a, double b) { return a > 0 && b > 0 ? a / b : 0; }

// mox against py-ubjson from the figures taken in turn in one process when
// there are any; otherwise across the two processes.
double read_ratio_to_py(const Row &r) {
    return r.py_mox_read > 0 ? ratio(r.py_mox_read, r.py_read) : ratio(r.mox_read, r.py_read);
}

std::string figure(double value, int decimals) {
    if (value <= 0) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void print_table(const std::vector<Row> &rows) {
    std::printf("| file | MB | mox read | mox stream | mox write | mox write opt | nlohmann read | nlohmann write "
                "| py read | py write | memcpy | read mox/nl | read mox/py | stream/mem | read/memcpy "
                "| write mox/nl | peak mox | peak nl | mox read pooled | pooled/nl | pooled/py | peak pooled |\n");
    std::printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    for (const Row &r : rows) {
        // mox/py carries over to the pooled read by its speed-up over the
        // read into the heap, the two timed here in turn.
        const double pooled_to_py = read_ratio_to_py(r) * ratio(r.mox_read_pooled, r.mox_read);
        std::printf("| %s%s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s "
                    "| %s | %s | %s | %s |\n",
                    r.name.c_str(), r.note.c_str(), figure(r.size / 1e6, 2).c_str(), figure(r.mox_read, 0).c_str(),
                    figure(r.mox_stream, 0).c_str(), figure(r.mox_write, 0).c_str(),
                    figure(r.mox_write_optimized, 0).c_str(), figure(r.nlohmann_read, 0).c_str(),
                    figure(r.nlohmann_write, 0).c_str(), figure(r.py_read, 0).c_str(), figure(r.py_write, 0).c_str(),
                    figure(r.memcpy_rate, 0).c_str(), figure(ratio(r.mox_read, r.nlohmann_read), 2).c_str(),
                    figure(read_ratio_to_py(r), 2).c_str(), figure(ratio(r.mox_stream, r.mox_read), 2).c_str(),
                    figure(ratio(r.mox_read, r.memcpy_rate), 3).c_str(),
                    figure(ratio(r.mox_write, r.nlohmann_write), 2).c_str(), figure(r.mox_peak, 2).c_str(),
                    figure(r.nlohmann_peak, 2).c_str(), figure(r.mox_read_pooled, 0).c_str(),
                    figure(ratio(r.mox_read_pooled, r.nlohmann_read), 2).c_str(), figure(pooled_to_py, 2).c_str(),
                    figure(r.mox_peak_pooled, 2).c_str());
    }
}

// Event readers: the cursor's walk against the pooled tree read and
// nlohmann-json's SAX parse, timed in turn with the rest.
void print_walk_table(const std::vector<Row> &rows) {
    std::printf("\n| file | mox walk | mox read pooled | nlohmann sax | walk/pooled | walk/sax |\n");
    std::printf("|---|--:|--:|--:|--:|--:|\n");
    for (const Row &r : rows)
        std::printf("| %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), figure(r.mox_walk, 0).c_str(),
                    figure(r.mox_read_pooled, 0).c_str(), figure(r.nlohmann_sax, 0).c_str(),
                    figure(ratio(r.mox_walk, r.mox_read_pooled), 2).c_str(),
                    figure(ratio(r.mox_walk, r.nlohmann_sax), 2).c_str());
}

// How far each figure's samples lie apart: the slowest over the fastest,
// each sample a pass over every operation in turn.
void print_spread_table(const std::vector<Row> &rows, int runs) {
    std::printf("\nspread: slowest over fastest of the %d samples of each figure\n\n", runs);
    std::printf("| file | mox read | mox read pooled | mox stream | mox walk | mox write | mox write opt "
                "| nlohmann read | nlohmann write | nlohmann sax | memcpy |\n");
    std::printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    for (const Row &r : rows) {
        const auto &s = r.spread;
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(),
                    figure(s.mox_read, 2).c_str(), figure(s.mox_read_pooled, 2).c_str(),
                    figure(s.mox_stream, 2).c_str(), figure(s.mox_walk, 2).c_str(), figure(s.mox_write, 2).c_str(),
                    figure(s.mox_write_optimized, 2).c_str(), figure(s.nlohmann_read, 2).c_str(),
                    figure(s.nlohmann_write, 2).c_str(), figure(s.nlohmann_sax, 2).c_str(),
                    figure(s.memcpy, 2).c_str());
    }
}

// The same figures, one line per file, for the chart script.
void write_tsv(const std::vector<Row> &rows, const std::string &path) {
    std::FILE *out = std::fopen(path.c_str(), "w");
    if (!out) {
        std::fprintf(stderr, "mox_bench: cannot write %s\n", path.c_str());
        return;
    }
    std::fprintf(out, "file\tbytes\tmox_read\tmox_stream\tmox_write\tmox_write_opt\tnlohmann_read\tnlohmann_write"
                      "\tpy_read\tpy_write\tmemcpy\tmox_peak\tnlohmann_peak\tmox_read_beside_py\tmox_read_pooled"
                      "\tmox_peak_pooled\n");
    for (const Row &r : rows)
        std::fprintf(out, "%s\t%zu\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.1f\t%.3f\t%.3f\t%.1f\t%.1f\t%.3f\n", r.name.c_str(),
                     r.size, r.mox_read, r.mox_stream, r.mox_write, r.mox_write_optimized, r.nlohmann_read,
                     r.nlohmann_write, r.py_read, r.py_write, r.memcpy_rate, r.mox_peak, r.nlohmann_peak,
                     r.py_mox_read > 0 ? r.py_mox_read : r.mox_read, r.mox_read_pooled, r.mox_peak_pooled);
    std::fclose(out);
}

// py-ubjson's figures, written by pyubjson_bench.py: file, read MB/s, write
// MB/s and, when it was given the mox module, mox's read MB/s in turn with
// py-ubjson's.
struct PyFigures {
    double read = 0, write = 0, mox_read = 0;
};

std::map<std::string, PyFigures> load_py_figures(const std::string &path) {
    std::map<std::string, PyFigures> figures;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        PyFigures py;
        if (!(fields >> name >> py.read >> py.write)) continue;
        fields >> py.mox_read;
        figures[name] = py;
    }
    return figures;
}


// Memory freed between samples stays with the process. By default glibc
// gives large blocks mappings of their own, unmapped on free, and returns
// the heap's free top to the system: the next sample then faults the same
// memory in again, page by page (a 4 MB typed array: 8000 faults a sample,
// in mox's reads and nlohmann-json's alike). What a fresh page costs is not
// steady on a virtual machine: about 15 us per 4 KiB page here, and 2 MB
// pages 6 to 16 times slower once the host has taken back memory the guest
// left free for a few seconds than when it has not. After the warm-up,
// every sample now runs on memory already in place.
void keep_freed_memory() {
#ifdef __GLIBC__
    mallopt(M_MMAP_MAX, 0);
    mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
}

} // namespace

int main(int argc, char **argv) {
    keep_freed_memory();
    int runs = 5;
    std::string py_path, tsv_path;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--py" && i + 1 < argc) py_path = argv[++i];
        else if (arg == "--tsv" && i + 1 < argc) tsv_path = argv[++i];
        else files.push_back(arg);
    }
    if (files.empty()) {
        std::fprintf(stderr, "usage: mox_bench [--runs N] [--py PY.tsv] [--tsv OUT.tsv] FILE...\n");
        return 2;
    }
    auto py_figures = py_path.empty() ? decltype(load_py_figures("")){} : load_py_figures(py_path);

    std::vector<Row> rows;
    for (const std::string &path : files) {
        Bytes input = load_file(path);
        if (input.empty()) {
            std::fprintf(stderr, "mox_bench: %s: empty or unreadable\n", path.c_str());
            return 1;
        }
        Row row;
        row.name = base_name(path);
        row.size = input.size();
        std::fprintf(stderr, "measuring %s (%zu bytes)\n", row.name.c_str(), input.size());
        measure_file(row, path, input, runs);
        auto py = py_figures.find(row.name);
        if (py != py_figures.end()) {
            row.py_read = py->second.read;
            row.py_write = py->second.write;
            row.py_mox_read = py->second.mox_read;
        }
        rows.push_back(row);
    }
    print_table(rows);
    print_walk_table(rows);
    print_spread_table(rows, runs);
    if (!tsv_path.empty()) write_tsv(rows, tsv_path);
    return 0;
}
