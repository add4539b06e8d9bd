/*
 * Guards tests against calls that hang and counts opens of chosen paths. RunInChild forks, lets
 * the child send its text through a pipe, and takes end of file on that pipe as the sign that the
 * child is done. OpenWatch keeps one inotify descriptor; its events are turned into per-path
 * counts only when Opens asks for them.
 */
#include "tests/support/hang_guard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace pelmo_test {

ChildResult RunInChild(const std::function<std::string()>& work, int seconds) {
    ChildResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string out = work();
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(0);
    }
    // While the parent held its own write end, the read below would not see end of file.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool eof = false;
    while (!eof) {
        // Worked out anew on each pass, so trickling output or interrupted calls do not stretch
        // the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        pollfd p = {fds[0], POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char buf[4096];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof = true;
            break;
        }
        result.output.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    // Without the kill, waitpid would block on a child that hangs.
    if (!eof) kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.ended = eof;
    // A child killed by a signal also closes the pipe: it counts as ended, but its status stays
    // -1.
    if (eof && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

// Non-blocking, so that Drain returns once the queue is empty instead of waiting.
OpenWatch::OpenWatch() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

OpenWatch::~OpenWatch() {
    if (m_fd >= 0) close(m_fd);
}

bool OpenWatch::Watch(const std::string& path) {
    if (m_fd < 0) return false;
    const int wd = inotify_add_watch(m_fd, path.c_str(), IN_OPEN);
    if (wd < 0) return false;
    m_watched.push_back(Watched{wd, path, 0});
    return true;
}

void OpenWatch::Drain() {
    alignas(inotify_event) char buf[4096];
    for (;;) {
        const ssize_t n = read(m_fd, buf, sizeof buf);
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            // Paths to the same inode share a watch descriptor, so every matching entry is
            // counted.
            if (e->mask & IN_OPEN)
                for (Watched& w : m_watched)
                    if (w.wd == e->wd) ++w.opens;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
}

int OpenWatch::Opens(const std::string& path) {
    if (m_fd < 0) return -1;
    Drain();
    for (Watched& w : m_watched)
        if (w.path == path) {
            const int n = w.opens;
            w.opens = 0;
            return n;
        }
    return -1;
}

}  // namespace pelmo_test
