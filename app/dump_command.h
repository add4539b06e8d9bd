// Dumps from the command line, without a display: the pairs given with
// --dump are queued as destination clicks queue them, asked about as the
// window asks, and run as one batch by the application's own pump, with a
// progress line on standard error in place of the progress window.
#pragma once

#include <string>
#include <vector>

class CDiskDumpApp;

struct DumpCommand {
    struct Pair {
        std::string source;       // "Drive0:1" or a partition's device node
        std::string destination;  // the same
    };
    std::vector<Pair> pairs;
    bool yes = false;     // answer Yes to every question
    bool verify = false;  // read each completed dump back and compare it
};

// Exit statuses of the dump command.
constexpr int kDumpAllDone = 0;     // every dump completed (and verified)
constexpr int kDumpNotAllDone = 1;  // a dump did not complete, or none ran
constexpr int kDumpUsage = 2;       // an operand names no partition that may be dumped

// Runs the command on the application object, whose drive table is set
// already, and returns the exit status: those above, or 128 + the number of
// a signal that ended the batch.
int RunDumpCommand(CDiskDumpApp& app, const DumpCommand& command);
