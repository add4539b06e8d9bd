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

}  // namespace pelmo_test
