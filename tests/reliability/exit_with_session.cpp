// A host that returns from main with a session still running: the loop goes
// on applying replies, events included, while the process runs its exit
// handlers and the destructors of every library's statics. Whatever the loop
// touches then must still be there (a sanitizer build reports any use after
// free; the exit status says so).
//
// The exit handler registered before the library is loaded runs after the
// library's static destructors, and takes its time, with the device still
// answering: it checks that the loop did run meanwhile.
#include "Korrin_Simulator.h"
#include "netio.h"
#include "process_probe.h"
#include "states.h"
#include "test_platform.h"
#include "test_server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// Left running on purpose: it answers until the process is gone.
krntest::TestServer* server = nullptr;

void SlowExitHandler() {
    std::uint64_t before = server->WholeRepliesSent();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::uint64_t after = server->WholeRepliesSent();
    if (after <= before) {
        std::fprintf(stderr, "the loop sent no request during the exit handler (%llu replies)\n",
                     static_cast<unsigned long long>(after));
        std::fflush(stderr);
        std::_Exit(3);
    }
    std::printf("%llu replies during the exit handler\n", static_cast<unsigned long long>(after - before));
    std::fflush(stdout);
}

}  // namespace

int main() {
    krntest::FailOnCrash();
    netio::Startup();
    server = new krntest::TestServer;
    if (!server->StartOnOwnLoopback()) {
        std::fprintf(stderr, "cannot start the test server\n");
        return 1;
    }
    server->KeepRequests(false);
    server->SetState(krntest::WithEvent(krntest::MakeState(3), 9));
    std::atexit(SlowExitHandler);

    std::string error;
    void* library = reltest::LoadSharedLibrary(KRN_LIBRARY_FILE, &error);
    if (library == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", KRN_LIBRARY_FILE, error.c_str());
        return 1;
    }
    auto init =
        reinterpret_cast<std::int32_t (*)(std::int32_t, const char*)>(reltest::FindSymbol(library, "KRN_Init_S"));
    if (init == nullptr) {
        std::fprintf(stderr, "KRN_Init_S is not exported\n");
        return 1;
    }
    std::int32_t result = init(KRN_MODE_NETWORK, server->Address().c_str());
    if (result != KRN_INIT_OK) {
        std::fprintf(stderr, "KRN_Init_S returned %d against a ready server\n", result);
        return 1;
    }
    // A few events queued; then leave with the session running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return 0;
}
