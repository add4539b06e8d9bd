// For tests of calls that must not hang or must not open a path: run a piece
// of work in a child process under a deadline, and watch paths for opens.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace pelmo_test {

struct ChildResult {
    bool ended = false;  // false: still running at the deadline, and killed
    int status = -1;     // exit status when it ended normally, else -1
    std::string output;  // what the work returned
};

// Runs `work` in a forked child and gives back the text it returned. A call
// that never returns holds up only the child, which is killed after
// `seconds`. The work must not use the test framework's assertions: they
// would be reported in the child only. Call it while the process runs no
// other thread.
ChildResult RunInChild(const std::function<std::string()>& work, int seconds);

// Counts the opens of the watched paths (inotify IN_OPEN) from the moment a
// path is watched; stat and lstat do not count.
class OpenWatch {
  public:
    OpenWatch();
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;
    bool Watch(const std::string& path);
    // The opens of `path` since it was watched (or since the last call).
    int Opens(const std::string& path);

  private:
    void Drain();
    int m_fd;
    struct Watched {
        int wd;
        std::string path;
        int opens;
    };
    std::vector<Watched> m_watched;
};

}  // namespace pelmo_test
