#include "child_process.h"

#include <atomic>
#include <fstream>
#include <sstream>

namespace krntest {

// Shared by both OS files: unique names for the output files of each child.
std::string NextOutputName(const char* stream) {
    static std::atomic<int> counter{0};
    return std::string("child-") + std::to_string(++counter) + "." + stream + ".txt";
}

std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace krntest
