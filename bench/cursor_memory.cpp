// The cursor's memory on a document far larger than any buffer: writes a
// generated document of the size asked (records with texts and numbers, a
// long text, a large typed array) to a file, then walks every event of it
// from the file and reports the resident memory the walk added to the
// process's.
//
//   cursor_memory [--generate-only] [--typed-max MEGABYTES] FILE [MEGABYTES]
// MEGABYTES defaults to 1024. FILE is made unless it already holds a
// document of that size. --generate-only stops once FILE is there (for
// benchmarks that run other programs over it); --typed-max splits the
// float64 samples into typed arrays of at most that size, held in one
// array, for readers that hold a typed array whole.
#include "mox.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The process's peak and current resident memory, in KiB, as the kernel
// counts them.
struct resident_t {
    long peak = -1, now = -1;
};

resident_t resident() {
    resident_t kib;
    FILE *status = std::fopen("/proc/self/status", "r");
    if (!status) return kib;
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
        if (!std::strncmp(line, "VmHWM:", 6)) kib.peak = std::atol(line + 6);
        if (!std::strncmp(line, "VmRSS:", 6)) kib.now = std::atol(line + 6);
    }
    std::fclose(status);
    return kib;
}

// One record: an id, a name, a score, a flag and two tags.
void write_record(moxw_context_t *writer, uint64_t id) {
    char name[64];
    std::snprintf(name, sizeof name, "record %" PRIu64 " of the generated document", id);
    moxw_begin_object(writer, MOX_MIXED, 5);
    moxw_write_key(writer, "id");
    moxw_write_integer(writer, static_cast<int64_t>(id));
    moxw_write_key(writer, "name");
    moxw_write_string(writer, name);
    moxw_write_key(writer, "score");
    moxw_write_float64(writer, static_cast<double>(id % 1000) / 7.0);
    moxw_write_key(writer, "active");
    moxw_write_bool(writer, id % 3 == 0);
    moxw_write_key(writer, "tags");
    moxw_begin_array(writer, MOX_MIXED, 2);
    moxw_write_string(writer, "alpha");
    moxw_write_string(writer, id % 2 ? "odd" : "even");
    moxw_end(writer);
    moxw_end(writer);
}

// The bytes of one record from the middle of the run, where ids have the
// digits of most.
uint64_t record_size(uint64_t id) {
    moxw_context_t *measure = moxw_open_growing_memory(256);
    write_record(measure, id);
    const moxw_memory_result_t written = moxw_close_growing_memory(measure);
    std::free(written.bytes);
    return written.size ? written.size : 100;
}

// The samples from first on, as one typed float64 array.
void write_samples(moxw_context_t *writer, uint64_t first, uint64_t count) {
    moxw_begin_array(writer, MOX_FLOAT64, count);
    for (uint64_t i = first; i < first + count; ++i) moxw_write_float64(writer, static_cast<double>(i) * 0.5);
    moxw_end(writer);
}

// Half the size in records, a 16 MiB text, the rest float64 samples: one
// typed array, or typed arrays of at most typed_max bytes when that is not 0.
bool generate(const char *path, uint64_t bytes, uint64_t typed_max) {
    // Below twice the text's size, the samples' count would wrap round.
    if (bytes < 2 * (16u << 20)) {
        std::fprintf(stderr, "cursor_memory: a document needs at least 32 MB\n");
        return false;
    }
    FILE *out = std::fopen(path, "wb");
    if (!out) return false;
    moxw_context_t *writer = moxw_open_file(out);
    const uint64_t record_bytes = record_size(bytes / 2 / 100);
    const uint64_t records = bytes / 2 / record_bytes;
    const std::string text(16u << 20, 't');
    const uint64_t samples = (bytes - records * record_bytes - text.size()) / sizeof(double);
    moxw_begin_object(writer, MOX_MIXED, 3);
    moxw_write_key(writer, "records");
    moxw_begin_array(writer, MOX_MIXED, records);
    for (uint64_t i = 0; i < records; ++i) write_record(writer, i);
    moxw_end(writer);
    moxw_write_key(writer, "notes");
    moxw_write_string_length(writer, text.data(), text.size());
    moxw_write_key(writer, "samples");
    if (typed_max == 0) {
        write_samples(writer, 0, samples);
    } else {
        const uint64_t per_array = typed_max / sizeof(double); // typed_max is at least 1 MiB here
        moxw_begin_array(writer, MOX_MIXED, (samples + per_array - 1) / per_array);
        for (uint64_t first = 0; first < samples; first += per_array)
            write_samples(writer, first, samples - first < per_array ? samples - first : per_array);
        moxw_end(writer);
    }
    moxw_end(writer);
    const moxw_close_result_t closed = moxw_close_context_checked(writer);
    if (closed.problem.kind != MOX_PROBLEM_NONE) {
        std::fprintf(stderr, "cursor_memory: writing %s: %s\n", path, mox_problem_message(closed.problem.kind));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    bool generate_only = false;
    uint64_t typed_max = 0;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        if (!std::strcmp(argv[first], "--generate-only")) {
            generate_only = true;
        } else if (!std::strcmp(argv[first], "--typed-max") && first + 1 < argc) {
            typed_max = std::strtoull(argv[++first], nullptr, 10) << 20;
        } else {
            break;
        }
    }
    if (first >= argc || argv[first][0] == '-') {
        std::fprintf(stderr, "usage: cursor_memory [--generate-only] [--typed-max MEGABYTES] FILE [MEGABYTES]\n");
        return 2;
    }
    const char *path = argv[first];
    const uint64_t megabytes = first + 1 < argc ? std::strtoull(argv[first + 1], nullptr, 10) : 1024;
    const uint64_t wanted = megabytes << 20;
    // A file of about that size (written earlier) is walked as it is.
    const auto holds_document = [&](struct stat *status) {
        return stat(path, status) == 0 && static_cast<uint64_t>(status->st_size) >= wanted * 9 / 10 &&
               static_cast<uint64_t>(status->st_size) <= wanted * 11 / 10;
    };
    struct stat status;
    if (!holds_document(&status)) {
        if (!generate(path, wanted, typed_max) || !holds_document(&status)) {
            std::fprintf(stderr, "cursor_memory: cannot write a document of %" PRIu64 " MB to %s\n", megabytes, path);
            return 1;
        }
        if (generate_only) return 0;
        // The walk starts afresh, in a process whose peak the generator's
        // buffers have not raised.
        execv("/proc/self/exe", argv);
        return 1;
    }
    if (generate_only) return 0;
    FILE *in = std::fopen(path, "rb");
    if (!in) return 1;
    const resident_t before = resident();
    const auto start = std::chrono::steady_clock::now();
    moxr_context_t *reader = moxr_open_file(in);
    moxr_event_t event;
    uint64_t events = 0, numbers = 0;
    while (moxr_next_event(reader, &event)) {
        ++events;
        if (event.kind == MOXR_EVENT_NUMBERS) numbers += event.count;
    }
    const mox_problem_t problem = moxr_get_problem(reader);
    const size_t consumed = moxr_close_context(reader);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const resident_t after = resident();
    if (problem.kind != MOX_PROBLEM_NO_VALUE) {
        std::fprintf(stderr, "cursor_memory: %s: %s at byte %zu\n", path, mox_problem_message(problem.kind),
                     problem.offset);
        return 1;
    }
    std::printf("| document | events | numbers | seconds | MB/s | peak before walk (KiB) | peak after walk (KiB) | "
                "added (KiB) |\n|---|--:|--:|--:|--:|--:|--:|--:|\n");
    std::printf("| %.0f MB, %zu bytes read | %" PRIu64 " | %" PRIu64 " | %.2f | %.0f | %ld | %ld | %ld |\n",
                static_cast<double>(status.st_size) / 1e6, consumed, events, numbers, seconds,
                static_cast<double>(status.st_size) / 1e6 / seconds, before.peak, after.peak,
                after.peak - before.peak);
    return 0;
}
