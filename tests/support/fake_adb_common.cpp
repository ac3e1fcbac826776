#include "fake_adb.h"

#include <fstream>
#include <sstream>
#include <string>

namespace krntest {

namespace {
// Binary mode keeps each '\n' as given, so the script prints exactly the test's bytes.
void WriteFile(const std::string& path, const std::string& contents) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
}
}  // namespace

void FakeAdb::SetDeviceList(const std::string& standardOutput, const std::string& standardError) {
    WriteFile(directory_ + "/devices_stdout.txt", standardOutput);
    WriteFile(directory_ + "/devices_stderr.txt", standardError);
}

void FakeAdb::SetForwardExitStatus(int status) {
    WriteFile(directory_ + "/forward_status.txt", std::to_string(status));
}

std::vector<std::string> FakeAdb::Calls() const {
    std::ifstream in(directory_ + "/adb_calls.txt", std::ios::binary);
    std::vector<std::string> calls;
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        calls.push_back(line);
    }
    return calls;
}

}  // namespace krntest
