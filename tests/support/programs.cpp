/*
 * Runs other programs for the tests by fork and exec, with no shell, so arguments reach them
 * unchanged. RunProgram takes one to its end, feeding its input and collecting its output.
 * BackgroundProgram leaves one running until the object is destroyed, and WaitForOpen polls /proc
 * to learn when that process has a given path open.
 */
#include "tests/support/programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace pelmo_test {

int RunProgram(const std::vector<std::string>& argv, const std::string& input, std::string* output,
               bool quiet) {
    if (argv.empty()) return -1;
    int in[2], out[2];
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
        // The copies made by dup2 lack close-on-exec, so they outlive execvp while the pipe's own
        // descriptors do not. Otherwise the child would hold the write end of its own input and
        // never see it end.
        dup2(in[0], 0);
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0 && !output) dup2(devnull, 1);
        if (devnull >= 0 && quiet) dup2(devnull, 2);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, the read loop below would never meet end of file.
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
    // An exit with 3 gives 3; death by a signal gives -1, as a failed set-up does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool IsRoot() {
    return geteuid() == 0;
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv) {
    if (argv.empty()) return;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    if (pid < 0) {
        close(in[1]);
        return;
    }
    m_pid = pid;
    // Held open and never written here, so a program reading its standard input waits instead of
    // meeting end of file.
    m_input = in[1];
}

BackgroundProgram::~BackgroundProgram() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        int status = 0;
        // Reaps the killed child, so that no zombie stays behind.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (m_input >= 0) close(m_input);
}

bool BackgroundProgram::WaitForOpen(const std::string& path) const {
    struct stat want;
    if (m_pid <= 0 || stat(path.c_str(), &want) != 0) return false;
    const std::string dir = "/proc/" + std::to_string(m_pid) + "/fd";
    // 500 rounds of 10 ms, about five seconds.
    for (int i = 0; i < 500; ++i) {
        if (DIR* d = opendir(dir.c_str())) {
            bool found = false;
            while (dirent* e = readdir(d)) {
                struct stat st;
                if (e->d_name[0] == '.' || fstatat(dirfd(d), e->d_name, &st, 0) != 0) continue;
                // Block devices match by device number, so another node of the same device counts
                // too; other files match by file system and inode.
                found = found || (S_ISBLK(want.st_mode)
                                      ? S_ISBLK(st.st_mode) && st.st_rdev == want.st_rdev
                                      : st.st_dev == want.st_dev && st.st_ino == want.st_ino);
            }
            closedir(d);
            if (found) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace pelmo_test
