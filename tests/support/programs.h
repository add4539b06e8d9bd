// Running the system's tools from tests (sfdisk, losetup, mkfs, mount), and
// whether the tests run as root, which loop devices and mounts need.
#pragma once

#include <string>
#include <vector>

namespace pelmo_test {

// Runs a program with fixed arguments; returns its exit status (-1 when it
// could not run). `input` goes to its standard input, its standard output
// is collected into *output when given; `quiet` discards its error output.
int RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
               std::string* output = nullptr, bool quiet = false);

bool IsRoot();

// A program left running, its standard input a pipe that stays open and
// empty (so that `dd` or `cat` waits there), its output discarded. Killed
// and reaped at the end.
class BackgroundProgram {
  public:
    explicit BackgroundProgram(const std::vector<std::string>& argv);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;
    int Pid() const { return m_pid; }
    // Waits up to about five seconds for the program to have the file or
    // device `path` open; whether it has.
    bool WaitForOpen(const std::string& path) const;

  private:
    int m_pid = -1;
    int m_input = -1;
};

}  // namespace pelmo_test
