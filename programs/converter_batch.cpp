#include "converter_batch.h"

#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <vector>

std::string output_in_folder(const std::string &folder, const char *input, const char *extension) {
    std::string base = input;
    const size_t slash = base.rfind('/');
    if (slash != std::string::npos) base.erase(0, slash + 1);
    // A leading dot names a hidden file, not an extension.
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    const bool ends_in_slash = !folder.empty() && folder.back() == '/';
    return folder + (ends_in_slash ? "" : "/") + base + extension;
}

namespace {

unsigned usable_cores() {
    cpu_set_t cores;
    if (sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 0)
        return static_cast<unsigned>(CPU_COUNT(&cores));
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

// The output of each input, or the reason (printed) there can be none.
bool plan_outputs(const char *program, const converter_command &command, const char *extension,
                  std::vector<std::string> *outputs) {
    struct stat status;
    const int unusable = stat(command.output_folder, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? 0 : ENOTDIR;
    if (unusable) {
        std::fprintf(stderr, "%s: %s: %s\n", program, command.output_folder, std::strerror(unusable));
        return false;
    }
    std::map<std::string, const char *> writer_of;
    for (const char *input : command.inputs) {
        outputs->push_back(output_in_folder(command.output_folder, input, extension));
        const auto [earlier, fresh] = writer_of.emplace(outputs->back(), input);
        if (!fresh) {
            std::fprintf(stderr, "%s: %s and %s would both be written to %s\n", program, earlier->second, input,
                         outputs->back().c_str());
            return false;
        }
    }
    return true;
}

// Worse is larger, except that a worker ended by a signal counts as a
// failed conversion.
int status_of(const char *program, const char *input, int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    std::fprintf(stderr, "%s: %s: ended by signal %d\n", program, input,
                 WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0);
    return EXIT_DAMAGED;
}

} // namespace

int convert_inputs(const char *program, const converter_command &command, const char *extension,
                   convert_file_function convert_file) {
    if (!command.output_folder) return convert_file(command, command.inputs.front(), command.output, true);
    std::vector<std::string> outputs;
    if (!plan_outputs(program, command, extension, &outputs)) return EXIT_USAGE;

    // Processes rather than threads: each conversion keeps its own memory,
    // its own signal handling for a file written aside, and its own exit
    // on memory run out, exactly as when run alone. Progress lines of
    // several workers would overwrite each other and their failure lines:
    // none in this mode.
    const size_t workers = std::min<size_t>(usable_cores(), command.inputs.size());
    std::map<pid_t, size_t> running; // worker -> its input's index
    size_t next = 0;
    int worst = 0;
    std::fflush(nullptr); // nothing buffered is written twice
    // A parent that ignores SIGCHLD would have the workers reaped unseen,
    // and every failure reported as success: their statuses are ours to read.
    std::signal(SIGCHLD, SIG_DFL);
    while (next < command.inputs.size() || !running.empty()) {
        if (next < command.inputs.size() && running.size() < workers) {
            const pid_t worker = fork();
            if (worker == 0) {
                const int status =
                    guarded(program, [&] { return convert_file(command, command.inputs[next], outputs[next].c_str(), false); });
                std::fflush(nullptr);
                _exit(status);
            }
            if (worker > 0) {
                running.emplace(worker, next++);
                continue;
            }
            if (running.empty()) { // not even one worker: nothing will free a slot
                std::fprintf(stderr, "%s: %s: %s\n", program, command.inputs[next], std::strerror(errno));
                worst = std::max<int>(worst, EXIT_DAMAGED);
                ++next;
                continue;
            }
        }
        int wait_status = 0;
        const pid_t ended = waitpid(-1, &wait_status, 0);
        if (ended < 0) {
            if (errno == EINTR) continue;
            // The workers' statuses are lost: their conversions cannot be
            // called good, nor can the inputs not yet started.
            std::fprintf(stderr, "%s: waiting for a conversion: %s\n", program, std::strerror(errno));
            return std::max<int>(worst, EXIT_DAMAGED);
        }
        const auto found = running.find(ended);
        if (found == running.end()) continue;
        worst = std::max(worst, status_of(program, command.inputs[found->second], wait_status));
        running.erase(found);
    }
    return worst;
}
