#include "adb_emulator.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>

namespace devsim {
namespace {

constexpr std::uint32_t kCnxn = 0x4e584e43;
constexpr std::uint32_t kOpen = 0x4e45504f;
constexpr std::uint32_t kOkay = 0x59414b4f;
constexpr std::uint32_t kClse = 0x45534c43;
constexpr std::uint32_t kWrte = 0x45545257;
// The version from which checksums may be left unchecked; ours are right
// anyway, for older servers.
constexpr std::uint32_t kVersion = 0x01000001;
constexpr std::uint32_t kMaxPayload = 256 * 1024;
// A larger payload from the server is nonsense: the connection is dropped.
constexpr std::uint32_t kMaxAccepted = 1024 * 1024;
constexpr int kPollMs = 20;
constexpr const char* kBanner =
    "device::ro.product.name=korrin_devicesim;ro.product.model=korrin_devicesim;ro.product.device=korrin_devicesim;"
    "features=";

void Put32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}
std::uint32_t Get32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

struct Packet {
    std::uint32_t command = 0, arg0 = 0, arg1 = 0;
    std::string data;
};

// Reads a whole packet, waking every poll interval to see `stopping`;
// false at the end of the stream, on an error or on nonsense.
bool ReadPacket(netio::Socket s, const std::atomic<bool>& stopping, Packet* p) {
    auto readAll = [&](void* buffer, std::size_t length) {
        auto* at = static_cast<char*>(buffer);
        while (length > 0) {
            if (stopping) return false;
            if (!netio::WaitReadable(s, kPollMs)) continue;
            long got = netio::Receive(s, at, length);
            if (got <= 0) return false;
            at += got;
            length -= static_cast<std::size_t>(got);
        }
        return true;
    };
    unsigned char header[24];
    if (!readAll(header, sizeof header)) return false;
    p->command = Get32(header);
    p->arg0 = Get32(header + 4);
    p->arg1 = Get32(header + 8);
    std::uint32_t length = Get32(header + 12);
    if (Get32(header + 20) != (p->command ^ 0xffffffffu) || length > kMaxAccepted) return false;
    p->data.assign(length, '\0');
    return length == 0 || readAll(&p->data[0], length);
}

}  // namespace

// One adb server's connection: the handshake, then any number of streams.
class AdbEmulator::Transport {
public:
    Transport(AdbEmulator& owner, netio::Socket socket) : owner_(owner), socket_(socket) { netio::SetNoDelay(socket_); }

    void Run() {
        Packet p;
        while (!owner_.stopping_ && ReadPacket(socket_, owner_.stopping_, &p)) {
            switch (p.command) {
                case kCnxn:
                    // The server's maximum payload bounds what we send.
                    hostMax_ = p.arg1 ? std::min(p.arg1, kMaxPayload) : 4096;
                    Send(kCnxn, kVersion, kMaxPayload, kBanner);
                    {
                        std::lock_guard<std::mutex> guard(owner_.statsMutex_);
                        owner_.stats_.connected = true;
                    }
                    break;
                case kOpen: Open(p.arg0, p.data); break;
                case kWrte: Write(p.arg1, p.arg0, p.data); break;
                case kOkay: Acknowledged(p.arg1, p.arg0); break;
                case kClse: Closed(p.arg1); break;
                default: break;  // nothing else is needed by a forward
            }
        }
        // The server went away: every stream ends with it.
        {
            std::lock_guard<std::mutex> guard(mutex_);
            for (auto& [id, stream] : streams_) {
                stream->closedByPeer = true;
                netio::ShutdownBoth(stream->socket);
            }
            cv_.notify_all();
        }
        for (PumpThread& p : pumps_) p.thread.join();
        netio::Close(socket_);
        std::lock_guard<std::mutex> guard(owner_.statsMutex_);
        owner_.stats_.connected = false;
    }

private:
    struct Stream {
        std::uint32_t localId = 0, remoteId = 0;
        netio::Socket socket = netio::kInvalid;
        bool canSend = true;  // the server acknowledged our last WRTE
        bool closedByPeer = false;
    };

    void Send(std::uint32_t command, std::uint32_t arg0, std::uint32_t arg1, const std::string& data = {}) {
        unsigned char header[24];
        std::uint32_t sum = 0;
        for (unsigned char c : data) sum += c;
        Put32(header, command);
        Put32(header + 4, arg0);
        Put32(header + 8, arg1);
        Put32(header + 12, static_cast<std::uint32_t>(data.size()));
        Put32(header + 16, sum);
        Put32(header + 20, command ^ 0xffffffffu);
        // One write per packet, and no waiting for more: each exchange of
        // the library is a few packets to and fro, and gathering them
        // would hold each one back for the peer's delayed acknowledgement.
        std::string packet(reinterpret_cast<const char*>(header), sizeof header);
        packet += data;
        std::lock_guard<std::mutex> guard(writeMutex_);
        netio::SendAll(socket_, packet.data(), packet.size());
    }

    void Open(std::uint32_t remoteId, std::string destination) {
        while (!destination.empty() && destination.back() == '\0') destination.pop_back();
        netio::Socket device = netio::kInvalid;
        if (destination == "tcp:8000" || destination == "tcp:localhost:8000" || destination == "tcp:127.0.0.1:8000") {
            device = netio::Connect(owner_.options_.deviceIp, owner_.options_.devicePort);
        }
        if (device == netio::kInvalid) {
            // CLSE with no local id: the open failed.
            Send(kClse, 0, remoteId);
            std::lock_guard<std::mutex> guard(owner_.statsMutex_);
            ++owner_.stats_.refusedStreams;
            if (owner_.options_.log) owner_.options_.log("adb: refused to open \"" + destination + "\"");
            return;
        }
        auto stream = std::make_shared<Stream>();
        stream->remoteId = remoteId;
        stream->socket = device;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stream->localId = nextId_++;
            streams_[stream->localId] = stream;
        }
        Send(kOkay, stream->localId, remoteId);
        // One stream per exchange of the library, some 160 a second: the
        // pumps that have ended are joined here, so that their threads
        // don't pile up.
        for (auto it = pumps_.begin(); it != pumps_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = pumps_.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        pumps_.push_back({std::thread([this, stream, done] {
                              Pump(stream);
                              done->store(true);
                          }),
                          done});
        std::lock_guard<std::mutex> guard(owner_.statsMutex_);
        ++owner_.stats_.streams;
    }

    void Write(std::uint32_t localId, std::uint32_t remoteId, const std::string& data) {
        {
            // Under the lock: the pump closes the socket under it too.
            std::lock_guard<std::mutex> guard(mutex_);
            auto it = streams_.find(localId);
            if (it == streams_.end()) return;
            netio::SendAll(it->second->socket, data.data(), data.size());
        }
        Send(kOkay, localId, remoteId);
    }

    void Acknowledged(std::uint32_t localId, std::uint32_t) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = streams_.find(localId);
        if (it == streams_.end()) return;
        it->second->canSend = true;
        cv_.notify_all();
    }

    void Closed(std::uint32_t localId) {
        std::lock_guard<std::mutex> guard(mutex_);
        auto it = streams_.find(localId);
        if (it == streams_.end()) return;
        it->second->closedByPeer = true;
        // Wakes the pump, which closes the socket it owns.
        netio::ShutdownBoth(it->second->socket);
        cv_.notify_all();
    }

    // Waits until the server has acknowledged the last WRTE; false when
    // the stream or the transport ended first.
    bool WaitToSend(Stream& s, std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        bool ready = cv_.wait_for(lock, limit, [&] { return s.canSend || s.closedByPeer || owner_.stopping_; });
        if (!ready || s.closedByPeer || owner_.stopping_) return false;
        s.canSend = false;
        return true;
    }

    // The device server's side of one stream, to the adb server.
    void Pump(std::shared_ptr<Stream> s) {
        std::string buffer(hostMax_, '\0');
        bool peerClosed = false;
        while (!owner_.stopping_) {
            if (!netio::WaitReadable(s->socket, kPollMs)) {
                std::lock_guard<std::mutex> guard(mutex_);
                if (s->closedByPeer) break;
                continue;
            }
            long got = netio::Receive(s->socket, &buffer[0], buffer.size());
            if (got <= 0) break;
            if (!WaitToSend(*s, std::chrono::seconds(10))) {
                peerClosed = true;
                break;
            }
            Send(kWrte, s->localId, s->remoteId, buffer.substr(0, static_cast<std::size_t>(got)));
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            peerClosed = peerClosed || s->closedByPeer;
        }
        // The last data acknowledged first, so that the close can't
        // overtake it; then our close, unless the server closed.
        if (!peerClosed) {
            std::unique_lock<std::mutex> lock(mutex_);
            cv_.wait_for(lock, std::chrono::seconds(2),
                         [&] { return s->canSend || s->closedByPeer || owner_.stopping_; });
            peerClosed = s->closedByPeer;
        }
        if (!peerClosed) Send(kClse, s->localId, s->remoteId);
        std::lock_guard<std::mutex> guard(mutex_);
        streams_.erase(s->localId);
        netio::Close(s->socket);
    }

    AdbEmulator& owner_;
    netio::Socket socket_;
    std::uint32_t hostMax_ = 4096;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
    std::uint32_t nextId_ = 1;
    struct PumpThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<PumpThread> pumps_;
};

AdbEmulator::AdbEmulator(AdbEmulatorOptions options) : options_(std::move(options)) {}

AdbEmulator::~AdbEmulator() { Stop(); }

std::uint16_t AdbEmulator::AdbServerPortFromEnvironment() {
    const char* text = std::getenv("ANDROID_ADB_SERVER_PORT");
    if (!text || !*text) return 5037;
    char* end = nullptr;
    unsigned long port = std::strtoul(text, &end, 10);
    return *end == '\0' && port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 5037;
}

bool AdbEmulator::Start(std::string* error) {
    if (options_.port < 2 || options_.port % 2 == 0) {
        if (error) *error = "--adb-emulator: the adb port must be odd (its console port is the even one below)";
        return false;
    }
    std::string why;
    listener_ = netio::StartListening("127.0.0.1", options_.port, 8, &why);
    if (listener_ == netio::kInvalid) {
        if (error) *error = "adb emulator: " + why;
        return false;
    }
    // The console port is held too, as an emulator's is: another emulator
    // can't take the same pair. It answers nothing but a greeting.
    console_ = netio::Listen("127.0.0.1", static_cast<std::uint16_t>(options_.port - 1), 8, &why);
    if (console_ == netio::kInvalid) {
        netio::CloseIfOpen(&listener_);
        if (error) *error = "adb emulator console: " + why;
        return false;
    }
    stopping_ = false;
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void AdbEmulator::Stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : transportThreads_) t.join();
    transportThreads_.clear();
    netio::CloseIfOpen(&listener_);
    netio::CloseIfOpen(&console_);
}

AdbEmulatorStats AdbEmulator::Stats() const {
    std::lock_guard<std::mutex> guard(statsMutex_);
    return stats_;
}

void AdbEmulator::NotifyAdbServer() {
    // "host:emulator:PORT", as a starting emulator sends it; the server then
    // connects to the port. Nobody listening is fine: a server that starts
    // later scans 5555-5585 itself, and we tell it again meanwhile.
    netio::Socket s = netio::Connect("127.0.0.1", options_.adbServerPort);
    if (s == netio::kInvalid) return;
    std::string request = "host:emulator:" + std::to_string(options_.port);
    char length[5];
    std::snprintf(length, sizeof length, "%04x", static_cast<unsigned>(request.size()));
    std::string message = length + request;
    netio::SendAll(s, message.data(), message.size());
    netio::Close(s);
}

void AdbEmulator::Console(netio::Socket connection) {
    static const char kGreeting[] = "Android Console: korrin-devicesim has no console commands\r\nOK\r\n";
    netio::SendAll(connection, kGreeting, sizeof kGreeting - 1);
    netio::Close(connection);
}

void AdbEmulator::Serve() {
    auto lastNotice = std::chrono::steady_clock::now() - std::chrono::hours(1);
    while (!stopping_) {
        auto now = std::chrono::steady_clock::now();
        bool connected;
        {
            std::lock_guard<std::mutex> guard(statsMutex_);
            connected = stats_.connected;
        }
        if (!connected && now - lastNotice > std::chrono::seconds(2)) {
            NotifyAdbServer();
            lastNotice = now;
        }
        if (netio::WaitReadable(console_, 0)) {
            netio::Socket c = netio::Accept(console_);
            if (c != netio::kInvalid) Console(c);
        }
        if (!netio::WaitReadable(listener_, kPollMs)) continue;
        netio::Socket connection = netio::Accept(listener_);
        if (connection == netio::kInvalid) continue;
        {
            std::lock_guard<std::mutex> guard(statsMutex_);
            ++stats_.transports;
        }
        if (options_.log) options_.log("adb: a debug-bridge server connected as " + Serial());
        transportThreads_.emplace_back([this, connection] {
            Transport transport(*this, connection);
            transport.Run();
        });
    }
}

}  // namespace devsim
