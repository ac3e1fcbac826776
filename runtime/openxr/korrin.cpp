#include "korrin.h"

#include "platform/host_os.h"
#include "runtime.h"

#include <filesystem>
#include <cassert>
#include <fstream>
#include <mutex>
#include <sstream>

namespace krnxr {
namespace {

KorrinApi g_api;
bool g_loaded = false;
// Guards g_sessionStarted, and serialises start-up and shut-down, which run
// without the runtime's lock (start-up waits for the device).
std::mutex g_sessionLock;
bool g_sessionStarted = false;

// The library's texts while a start-up runs, to say why it failed. The
// library calls back on the caller's thread and on its own.
std::mutex g_textLock;
bool g_collecting = false;
std::string g_texts;

void CollectText(const char* text) {
    std::lock_guard<std::mutex> lock(g_textLock);
    if (!g_collecting || text == nullptr) return;
    if (!g_texts.empty() && g_texts.back() != '\n') g_texts += ' ';
    g_texts += text;
}

// F is deduced from the slot, so the symbol is cast to the very type the table declares. On
// failure the error names the missing function.
template <typename F>
bool Bind(void* library, const char* name, F& slot, std::string& error) {
    slot = reinterpret_cast<F>(os::FindSymbol(library, name));
    if (slot == nullptr) error = std::string("the Korrin library has no function ") + name;
    return slot != nullptr;
}

// A file that can't be opened gives "", the same as an empty one, which ChooseConnection takes as
// no configuration.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// korrin_openxr.conf.json lies beside the manifest; the loader names the
// manifest in XR_RUNTIME_JSON, else it lies beside the runtime.
std::string ConfigPath() {
    // With XR_RUNTIME_JSON set to /opt/krn/rt.json, the result is
    // /opt/krn/korrin_openxr.conf.json.
    std::string manifest = os::Environment("XR_RUNTIME_JSON");
    std::string dir = manifest.empty() ? os::OwnDirectory() : os::DirectoryOf(manifest);
    return dir + "korrin_openxr.conf.json";
}

}  // namespace

const KorrinApi* Korrin(std::string& error) {
    if (g_loaded) return &g_api;
    std::string path = os::Environment("KORRIN_LIBRARY");
    if (path.empty()) {
        path = os::OwnDirectory() + os::KorrinLibraryName();
    } else if (!std::filesystem::path(path).is_absolute()) {
        // Relative (by the OS's own rules) to the manifest's folder, as the
        // manifest's library_path is, never to the working directory: a
        // library planted in whatever folder the application was started
        // from would run inside it. The configuration file lies in that
        // folder too. A bare manifest name in XR_RUNTIME_JSON means the
        // working directory, where the loader read it; "./" keeps the name
        // from being looked up along the library search path.
        std::string manifestDirectory = os::DirectoryOf(ConfigPath());
        path = (manifestDirectory.empty() ? "./" : manifestDirectory) + path;
    }
    void* library = os::OpenLibrary(path, error);
    if (library == nullptr) return nullptr;
    KorrinApi api{};
    bool ok = Bind(library, "SetPrintCallback", api.setPrintCallback, error) &&
              Bind(library, "KRN_Init_S", api.init, error) && Bind(library, "KRN_Quit_S", api.quit, error) &&
              Bind(library, "KRN_GetSyncPose_S", api.getSyncPose, error) &&
              Bind(library, "KRN_GetInputButtonState_S", api.button, error) &&
              Bind(library, "KRN_GetInputTouchState_S", api.touch, error) &&
              Bind(library, "KRN_GetInputAnalogAxis_S", api.axis, error) &&
              Bind(library, "KRN_IsDeviceConnected_S", api.connected, error) &&
              Bind(library, "KRN_GetDegreeOfFreedom_S", api.degreeOfFreedom, error) &&
              Bind(library, "KRN_GetDeviceBatteryPercentage_S", api.battery, error) &&
              Bind(library, "KRN_GetParameters_S", api.parameters, error) &&
              Bind(library, "KRN_PollEventQueue_S", api.pollEvent, error);
    if (!ok) return nullptr;
    g_api = api;
    g_loaded = true;
    return &g_api;
}

const KorrinApi* LoadedKorrin() { return g_loaded ? &g_api : nullptr; }

bool EnsureKorrinSession(std::string& error) {
    assert(!LockHeldHere());  // start-up waits for the device
    const KorrinApi* api = Korrin(error);
    if (api == nullptr) return false;
    std::lock_guard<std::mutex> session(g_sessionLock);
    // A session of our own is known to be running; the library answers
    // 2 when another part of this process runs one, which serves as well.
    if (g_sessionStarted) return true;
    std::string configPath = ConfigPath();
    Connection c =
        ChooseConnection(os::Environment("KORRIN_ADDRESS"), os::Environment("KORRIN_USB"), ReadFile(configPath));
    if (!c.error.empty()) {
        error = c.error;
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(g_textLock);
        g_texts.clear();
        g_collecting = true;
    }
    api->setPrintCallback(&CollectText);
    int32_t rc = c.usb ? api->init(KRN_MODE_USB, nullptr) : api->init(KRN_MODE_NETWORK, c.address.c_str());
    // The library's thread outlives this runtime (the loader unloads it at
    // xrDestroyInstance): it must not be left calling into it. The setter
    // returns once no delivery to the collector runs.
    api->setPrintCallback(nullptr);
    std::string said;
    {
        std::lock_guard<std::mutex> lock(g_textLock);
        g_collecting = false;
        said.swap(g_texts);
    }
    if (rc == KRN_INIT_OK) {
        g_sessionStarted = true;
        return true;
    }
    if (rc == KRN_INIT_ALREADY_ACTIVE) return true;
    error = InitFailureText(rc, c, c.source == "korrin_openxr.conf.json" ? configPath : c.source, said);
    return false;
}

void EndKorrinSession() {
    std::lock_guard<std::mutex> session(g_sessionLock);
    if (!g_sessionStarted) return;
    g_sessionStarted = false;
    g_api.quit();
}

}  // namespace krnxr
