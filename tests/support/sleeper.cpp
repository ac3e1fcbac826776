// A stand-in for a long-running child process: sleeps, then writes a file.
//   krn_test_sleeper <milliseconds> [started-file] [finished-file]
// The started file is written at once, the finished one after the sleep, so
// that a test can tell that the program ran and whether it was ended early.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc > 2) std::ofstream(argv[2]) << "started\n";
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[1])));
    if (argc > 3) std::ofstream(argv[3]) << "finished\n";
    return 0;
}
