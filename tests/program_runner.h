// Running the programs of the build as processes: a command line, standard
// input, where standard output goes, and what came back.
#ifndef PROGRAM_RUNNER_H
#define PROGRAM_RUNNER_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

struct Outcome {
    std::string out, err;
    int status = -1; // exit status, or -1 when the program did not exit normally
    int signal = 0;  // the signal that ended the program, if one did
};

inline std::string file_contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A file in the temporary directory that goes away with the object.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &contents = "") {
        char name[] = "/tmp/mox_programs_XXXXXX";
        int fd = mkstemp(name);
        EXPECT_GE(fd, 0);
        path = name;
        size_t done = 0;
        while (done < contents.size()) {
            ssize_t n = write(fd, contents.data() + done, contents.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    ~TempFile() { unlink(path.c_str()); }
    std::string contents() const { return file_contents(path); }
};

// Where a program's standard output goes: captured, a pipe whose read end
// is closed before the program starts, or /dev/full.
enum class Output { captured, closed_pipe, full_device };

// Runs a program of the build with the arguments and standard input, in
// working_dir when one is given; through launcher (a command that runs its
// arguments) when one is given.
inline Outcome run(const char *program, const std::vector<std::string> &args, const std::string &input = "",
                   Output output = Output::captured, const std::string &working_dir = "",
                   const std::vector<std::string> &launcher = {}) {
    const std::string program_path = std::string(MOX_PROGRAM_DIR) + "/" + program;
    const std::string path = launcher.empty() ? program_path : launcher.front();
    TempFile in(input), out, err;
    int pipe_fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.path.c_str(), O_RDONLY, 0);
    if (output == Output::closed_pipe) {
        EXPECT_EQ(pipe(pipe_fds), 0);
        close(pipe_fds[0]);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else {
        const char *target = output == Output::full_device ? "/dev/full" : out.path.c_str();
        posix_spawn_file_actions_addopen(&actions, 1, target, O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err.path.c_str(), O_WRONLY, 0);
    if (!working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, working_dir.c_str());

    std::vector<std::string> words = launcher;
    words.push_back(program_path);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    Outcome result;
    EXPECT_EQ(spawned, 0) << path << ": " << std::strerror(spawned);
    if (spawned != 0) return result;
    int wstatus = 0;
    EXPECT_EQ(waitpid(pid, &wstatus, 0), pid);
    result.out = out.contents();
    result.err = err.contents();
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    return result;
}

inline size_t line_count(const std::string &text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

#endif
