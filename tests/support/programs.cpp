/*
 * Starts a program with its standard input and output on pipes and reports how it ended. One
 * thread feeds the input while the caller's thread drains the output; the feeder is joined before
 * the child is reaped.
 */
#include "tests/support/programs.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace pelmo_test {

int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               bool quiet) {
    if (argv.empty()) return -1;
    int in[2], out[2];
    // Close-on-exec keeps the pipe ends out of the started program. The dup2 copies on 0 and 1
    // don't inherit the flag and survive.
    if (pipe2(in, O_CLOEXEC) != 0) return -1;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return -1;
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0 && !output) dup2(devnull, 1);
        if (devnull >= 0 && quiet) dup2(devnull, 2);
        execvp(args[0], args.data());
        // A failed exec therefore reaches the caller as status 127, not -1.
        _exit(127);
    }
    // The parent gives up its copy of the output's write end, or the read loop would never see end
    // of file.
    close(in[0]);
    close(out[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        return -1;
    }
    // Feed the input from a thread so a program that writes a lot before
    // reading everything cannot deadlock against us.
    std::thread feeder([fd = in[1], &input] {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = write(fd, input.data() + done, input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // Closing gives the child end of file, also for empty input.
        close(fd);
    });
    char buf[4096];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (output) output->append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    feeder.join();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A program calling exit(3) gives 3; one killed by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsRoot() {
    return geteuid() == 0;
}

}  // namespace pelmo_test
