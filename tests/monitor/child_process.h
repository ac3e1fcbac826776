// Running a tool as a child process, one file per OS: its standard output
// and error go to files in the current directory and come back as text.
#pragma once

#include "test_platform.h"

#include <string>
#include <vector>

namespace krntest {

struct ChildResult {
    bool started = false;
    bool timedOut = false;  // killed after the time-out
    int exitCode = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `arguments`; waits at most timeoutMs, then kills it.
ChildResult RunChild(const std::string& program, const std::vector<std::string>& arguments, int timeoutMs);

}  // namespace krntest
