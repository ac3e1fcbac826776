// The page server in process against plain sockets, as a hostile local
// client would speak to it: what it answers to requests that are not HTTP,
// too large, or carry a header twice; a first WebSocket message sent with the
// upgrade request; the caps on connections and pages; listening on every
// address.
#include "netio.h"
#include "ui_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Server {
    std::unique_ptr<krnui::UiServer> ui;
    std::mutex mutex;
    std::vector<std::string> messages;

    // Set by a test: POST /api/wait answers once `released` is set.
    std::atomic<bool> released{false};
    // Set by a test: the next page's hello throws.
    std::atomic<bool> throwHello{false};

    explicit Server(const std::string& ip = "127.0.0.1") {
        krnui::UiOptions options;
        options.ip = ip;
        options.api = [this](const krnui::ApiRequest& request) {
            krnui::ApiAnswer answer;
            // The tool's handlers as they may fail: at once, or while an
            // answer waits.
            if (request.path == "/api/throw") throw std::runtime_error("a handler that fails");
            if (request.path == "/api/throw-later") {
                answer.later = [](krnui::ApiAnswer*) -> bool { throw std::length_error("a wait that fails"); };
                return answer;
            }
            if (request.path != "/api/wait") return krnui::ApiAnswer{404, R"({"ok":false})", nullptr};
            answer.later = [this](krnui::ApiAnswer* ready) {
                if (!released.load()) return false;
                *ready = {200, R"({"ok":true})", nullptr};
                return true;
            };
            return answer;
        };
        options.hello = [this] {
            if (throwHello.exchange(false)) throw std::runtime_error("a hello that fails");
            return std::string(R"({"type":"hello"})");
        };
        options.onMessage = [this](const std::string& text) {
            if (text == "throw") throw std::invalid_argument("a message handler that fails");
            std::lock_guard<std::mutex> guard(mutex);
            messages.push_back(text);
            return std::string(R"({"type":"ack"})");
        };
        ui = std::make_unique<krnui::UiServer>(options);
        std::string error;
        EXPECT_TRUE(ui->Start(&error)) << error;
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(ui->Port()); }
};

netio::Socket Open(const Server& server) { return netio::Connect("127.0.0.1", server.ui->Port()); }

// Everything the server sends until it closes, or what came within the
// bound (*closed says which).
std::string ReadUntilClosed(netio::Socket s, int boundMs = 10000, bool* closed = nullptr) {
    std::string got;
    if (closed) *closed = false;
    std::uint64_t deadline = netio::NowNanoseconds() + static_cast<std::uint64_t>(boundMs) * 1000000ull;
    char buffer[4096];
    while (netio::NowNanoseconds() < deadline) {
        if (!netio::WaitReadable(s, 50)) continue;
        long n = netio::Receive(s, buffer, sizeof buffer);
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Reads until `text` has come (or the bound).
std::string ReadUntil(netio::Socket s, const std::string& text, int boundMs = 10000) {
    std::string got;
    std::uint64_t deadline = netio::NowNanoseconds() + static_cast<std::uint64_t>(boundMs) * 1000000ull;
    char buffer[4096];
    while (got.find(text) == std::string::npos && netio::NowNanoseconds() < deadline) {
        if (!netio::WaitReadable(s, 50)) continue;
        long n = netio::Receive(s, buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

std::string Exchange(const Server& server, const std::string& request) {
    netio::Socket s = Open(server);
    EXPECT_NE(s, netio::kInvalid);
    netio::SendAll(s, request.data(), request.size());
    std::string answer = ReadUntilClosed(s);
    netio::Close(s);
    return answer;
}

std::string StatusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

std::string Upgrade(const std::string& host) {
    return "GET /ws HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\n\r\n";
}

// A client's frame, masked with a zero key.
std::string Frame(unsigned char opcode, const std::string& payload) {
    std::string frame;
    frame += static_cast<char>(0x80 | opcode);
    if (payload.size() < 126) {
        frame += static_cast<char>(0x80 | payload.size());
    } else {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(payload.size() >> 8);
        frame += static_cast<char>(payload.size() & 0xFF);
    }
    frame.append(4, '\0');
    return frame + payload;
}

std::string TextFrame(const std::string& payload) { return Frame(0x1, payload); }

std::string CloseFrame(unsigned code) {
    return Frame(0x8, std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)});
}

// The code of the close frame the server sends (the frames before it
// skipped) once `s` is past the handshake's answer; -1 when the connection
// ends without one.
int ServerCloseCode(netio::Socket s, std::string pending) {
    auto need = [&](std::size_t n) {
        char buffer[4096];
        while (pending.size() < n) {
            if (!netio::WaitReadable(s, 10000)) return false;
            long got = netio::Receive(s, buffer, sizeof buffer);
            if (got <= 0) return false;
            pending.append(buffer, static_cast<std::size_t>(got));
        }
        return true;
    };
    for (;;) {
        if (!need(2)) return -1;
        unsigned opcode = static_cast<unsigned char>(pending[0]) & 0x0F;
        std::size_t length = static_cast<unsigned char>(pending[1]) & 0x7F;
        std::size_t head = 2;
        if (length == 126) {
            if (!need(4)) return -1;
            length = (static_cast<std::size_t>(static_cast<unsigned char>(pending[2])) << 8) |
                     static_cast<unsigned char>(pending[3]);
            head = 4;
        }
        if (!need(head + length)) return -1;
        if (opcode == 0x8) {
            if (length < 2) return 0;
            return (static_cast<unsigned char>(pending[head]) << 8) | static_cast<unsigned char>(pending[head + 1]);
        }
        pending.erase(0, head + length);
    }
}

TEST(UiServer, AnswersWhatIsNotARequestItTakes) {
    Server server;
    const std::string host = server.Host();
    const struct {
        std::string request;
        const char* status;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK"},
        {"HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nBroken header line\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Padding: " + std::string(9000, 'p') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        // Bodies go up to 64 KiB, the control API's bound.
        {"POST / HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b'),
         "HTTP/1.1 413 Payload Too Large"},
        // A body without a length: refused before any of it is read.
        {"POST /api/wait HTTP/1.1\r\nHost: " + host + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 411 Length Required"},
        // Two of a header the checks read: which one wins is not ours to guess.
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nHost: rebind.example\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: rebind.example\r\nHost: " + host + "\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host + "\r\nOrigin: http://rebind.example\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost: rebind.example:80\r\n\r\n", "HTTP/1.1 403 Forbidden"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(StatusLine(Exchange(server, c.request)), c.status) << c.request.substr(0, 120);
    }
}

// Whatever one connection makes a parser or a handler throw ends that
// connection alone: the client that caused it is answered or closed, and a
// page open beside it and every later client are served as before.
TEST(UiServer, WhatAHandlerOrTheParserThrowsEndsOneConnectionNotTheServer) {
    Server server;
    const std::string host = server.Host();
    netio::Socket page = Open(server);
    ASSERT_NE(page, netio::kInvalid);
    std::string upgrade = Upgrade(host);
    netio::SendAll(page, upgrade.data(), upgrade.size());
    ASSERT_NE(ReadUntil(page, "hello").find("hello"), std::string::npos);

    auto post = [&](const std::string& path) {
        return "POST " + path + " HTTP/1.1\r\nHost: " + host +
               "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    };
    const struct {
        const char* what;
        std::string request;
        const char* status;  // the answer's status line; empty: closed without one
        std::string then;    // sent once the status has come (a page's message)
    } cases[] = {
        // The parser: a trailer field longer than a field may be (Beast
        // throws std::length_error for it), before the Host check. Refused
        // now before the body is read.
        {"a chunked trailer over 65,535 bytes",
         "GET / HTTP/1.1\r\nHost: evil.example\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
             std::string(70000, 'a') + "\r\n\r\n",
         "HTTP/1.1 411 Length Required", ""},
        {"an API handler that throws", post("/api/throw"), "HTTP/1.1 500 Internal Server Error", ""},
        {"a waiting answer that throws", post("/api/throw-later"), "HTTP/1.1 500 Internal Server Error", ""},
        {"a page's message handler that throws", upgrade, "HTTP/1.1 101 Switching Protocols", TextFrame("throw")},
    };
    for (const auto& c : cases) {
        netio::Socket s = Open(server);
        ASSERT_NE(s, netio::kInvalid) << c.what;
        netio::SendAll(s, c.request.data(), c.request.size());
        std::string answer = c.then.empty() ? ReadUntilClosed(s) : ReadUntil(s, "\r\n\r\n");
        EXPECT_EQ(StatusLine(answer), c.status) << c.what;
        if (!c.then.empty()) {
            netio::SendAll(s, c.then.data(), c.then.size());
            bool closed = false;
            ReadUntilClosed(s, 10000, &closed);
            EXPECT_TRUE(closed) << c.what << ": that connection is closed";
        }
        netio::Close(s);
        EXPECT_EQ(StatusLine(Exchange(server, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n")),
                  "HTTP/1.1 200 OK")
            << "served after " << c.what;
    }
    // A hello that throws: that page is closed, the next one opens.
    server.throwHello = true;
    bool closed = false;
    netio::Socket failing = Open(server);
    netio::SendAll(failing, upgrade.data(), upgrade.size());
    ReadUntilClosed(failing, 10000, &closed);
    EXPECT_TRUE(closed) << "the page whose hello threw is closed";
    netio::Close(failing);
    netio::Socket next = Open(server);
    netio::SendAll(next, upgrade.data(), upgrade.size());
    EXPECT_NE(ReadUntil(next, "hello").find("hello"), std::string::npos) << "the next page gets its hello";
    netio::Close(next);

    // The page open from the start still takes messages.
    std::string message = TextFrame(R"({"type":"still"})");
    netio::SendAll(page, message.data(), message.size());
    EXPECT_NE(ReadUntil(page, "ack").find("ack"), std::string::npos) << "the page beside them is still served";
    netio::Close(page);
}

// A close code a client may send is echoed; any other fails the connection
// with 1002 (protocol error).
TEST(UiServer, ACloseCodeAClientMayNotSendIsAnswered1002) {
    Server server;
    const struct {
        unsigned sent;
        int answered;
    } cases[] = {
        {1000, 1000},
        {1001, 1001},
        {1003, 1003},
        {1007, 1007},
        {1011, 1011},
        {3000, 3000},
        {4999, 4999},
        // Beast echoes these as it knows them not
        {5000, 1002},
        {65535, 1002},
        {1012, 1002},
        {1013, 1002},
        // and refuses these itself
        {1004, 1002},
        {1005, 1002},
        {1006, 1002},
        {1015, 1002},
        {2999, 1002},
        {999, 1002},
    };
    for (const auto& c : cases) {
        netio::Socket s = Open(server);
        ASSERT_NE(s, netio::kInvalid);
        std::string request = Upgrade(server.Host());
        netio::SendAll(s, request.data(), request.size());
        std::string head = ReadUntil(s, "\r\n\r\n");
        ASSERT_EQ(StatusLine(head), "HTTP/1.1 101 Switching Protocols") << c.sent;
        std::string close = CloseFrame(c.sent);
        netio::SendAll(s, close.data(), close.size());
        EXPECT_EQ(ServerCloseCode(s, head.substr(head.find("\r\n\r\n") + 4)), c.answered) << "sent " << c.sent;
        netio::Close(s);
    }
    EXPECT_EQ(
        StatusLine(Exchange(server, "GET / HTTP/1.1\r\nHost: " + server.Host() + "\r\nConnection: close\r\n\r\n")),
        "HTTP/1.1 200 OK");
}

TEST(UiServer, AFirstMessageSentWithTheUpgradeRequestIsTaken) {
    Server server;
    netio::Socket s = Open(server);
    ASSERT_NE(s, netio::kInvalid);
    std::string both = Upgrade(server.Host()) + TextFrame(R"({"type":"early"})");
    ASSERT_TRUE(netio::SendAll(s, both.data(), both.size()));
    std::string answer = ReadUntil(s, R"({"type":"ack"})");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 101 Switching Protocols");
    EXPECT_NE(answer.find(R"({"type":"ack"})"), std::string::npos) << "the message was answered";
    netio::Close(s);
    std::lock_guard<std::mutex> guard(server.mutex);
    ASSERT_EQ(server.messages.size(), 1u);
    EXPECT_EQ(server.messages[0], R"({"type":"early"})");
}

// However long (up to the message limit), and however long the request's
// headers were (the server reads them in pieces, so what it has read past
// them always fits what the WebSocket takes over).
TEST(UiServer, AFirstMessageOfAnyLengthSentWithTheUpgradeIsTakenAsAnyOther) {
    Server server;
    const std::string plain = Upgrade(server.Host());
    // A browser's cookies of another page on the same host, say.
    std::string cookies = plain;
    cookies.insert(cookies.size() - 2, "Cookie: " + std::string(6000, 'c') + "\r\n");
    for (const std::string& upgrade : {plain, cookies}) {
        for (std::size_t size : {16u, 1200u, 2000u, 15000u}) {
            std::string text = R"({"type":")" + std::string(size, 'x') + R"("})";
            netio::Socket s = Open(server);
            ASSERT_NE(s, netio::kInvalid);
            std::string all = upgrade + TextFrame(text);
            ASSERT_TRUE(netio::SendAll(s, all.data(), all.size()));
            std::string answer = ReadUntil(s, R"({"type":"ack"})");
            const char* headers = upgrade.size() > 1000 ? " after 6 KB of headers" : "";
            EXPECT_EQ(StatusLine(answer), "HTTP/1.1 101 Switching Protocols") << size << headers;
            EXPECT_NE(answer.find(R"({"type":"ack"})"), std::string::npos)
                << "a first message of " << size << " bytes" << headers;
            netio::Close(s);
        }
    }
    std::lock_guard<std::mutex> guard(server.mutex);
    EXPECT_EQ(server.messages.size(), 8u);
}

TEST(UiServer, ClientsHoldingConnectionsOpenKeepNoNewcomerOut) {
    Server server;
    // More idle connections than the cap (64), each past its first request
    // or still without one: the oldest make room.
    std::vector<netio::Socket> idle;
    std::string keepAlive = "GET /style.css HTTP/1.1\r\nHost: " + server.Host() + "\r\n\r\n";
    for (int k = 0; k < 80; ++k) {
        netio::Socket s = Open(server);
        ASSERT_NE(s, netio::kInvalid);
        if (k % 2 == 0) {
            netio::SendAll(s, keepAlive.data(), keepAlive.size());
            EXPECT_NE(ReadUntil(s, "}", 10000).find("200 OK"), std::string::npos);
        }
        idle.push_back(s);
    }
    std::string answer = Exchange(server, "GET / HTTP/1.1\r\nHost: " + server.Host() + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK");
    // The first ones were closed to make room.
    bool closed = false;
    ReadUntilClosed(idle[1], 5000, &closed);
    EXPECT_TRUE(closed) << "the oldest connection without a request was closed";
    for (netio::Socket s : idle) netio::Close(s);

    // Pages: at most 16; the next upgrade is told so.
    std::vector<netio::Socket> pages;
    for (int k = 0; k < 16; ++k) {
        netio::Socket s = Open(server);
        std::string request = Upgrade(server.Host());
        netio::SendAll(s, request.data(), request.size());
        EXPECT_EQ(StatusLine(ReadUntil(s, "hello")), "HTTP/1.1 101 Switching Protocols");
        pages.push_back(s);
    }
    EXPECT_EQ(StatusLine(Exchange(server, Upgrade(server.Host()))), "HTTP/1.1 503 Service Unavailable");
    netio::Close(pages.back());
    pages.pop_back();
    // A page that closes makes room (once the server has seen it close).
    std::string status;
    for (int attempt = 0; attempt < 100 && status != "HTTP/1.1 101 Switching Protocols"; ++attempt) {
        netio::Socket s = Open(server);
        std::string request = Upgrade(server.Host());
        netio::SendAll(s, request.data(), request.size());
        status = StatusLine(ReadUntil(s, "\r\n\r\n"));
        if (status == "HTTP/1.1 101 Switching Protocols")
            pages.push_back(s);
        else
            netio::Close(s), netio::SleepMilliseconds(20);
    }
    EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols");
    for (netio::Socket s : pages) netio::Close(s);
}

// Waiting answers are busy connections, never evicted: past their own cap
// a wait is refused at once, so that the connections left still take
// newcomers, and a wait that ends makes room for another.
TEST(UiServer, LongWaitsKeepNoNewcomerOut) {
    Server server;
    const std::string wait = "POST /api/wait HTTP/1.1\r\nHost: " + server.Host() +
                             "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    std::vector<netio::Socket> waits;
    for (int k = 0; k < 16; ++k) {
        netio::Socket s = Open(server);
        ASSERT_NE(s, netio::kInvalid);
        netio::SendAll(s, wait.data(), wait.size());
        waits.push_back(s);
    }
    // The sixteen are taken (nothing comes back on them yet) before the next.
    for (netio::Socket s : waits) EXPECT_FALSE(netio::WaitReadable(s, 20)) << "a wait was answered early";
    std::string refused = Exchange(server, wait);
    EXPECT_EQ(StatusLine(refused), "HTTP/1.1 503 Service Unavailable");
    EXPECT_NE(refused.find("\"ok\":false"), std::string::npos) << refused;
    // Idle connections fill the rest and more: the oldest make room still.
    std::vector<netio::Socket> idle;
    for (int k = 0; k < 60; ++k) idle.push_back(Open(server));
    EXPECT_EQ(
        StatusLine(Exchange(server, "GET / HTTP/1.1\r\nHost: " + server.Host() + "\r\nConnection: close\r\n\r\n")),
        "HTTP/1.1 200 OK");
    for (netio::Socket s : idle) netio::Close(s);
    // Every wait is answered once released; then a new wait is taken.
    server.released = true;
    for (netio::Socket s : waits) {
        EXPECT_EQ(StatusLine(ReadUntil(s, "}")), "HTTP/1.1 200 OK");
        netio::Close(s);
    }
    std::string again = "POST /api/wait HTTP/1.1\r\nHost: " + server.Host() +
                        "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
    EXPECT_EQ(StatusLine(Exchange(server, again)), "HTTP/1.1 200 OK");
}

// A wait whose client has gone gives its place back at once, not at the end
// of its time-out: sixteen clients that asked and hung up keep no one out.
TEST(UiServer, AnAbandonedWaitGivesItsPlaceBack) {
    Server server;
    const std::string wait = "POST /api/wait HTTP/1.1\r\nHost: " + server.Host() +
                             "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
    // A wait the server takes (nothing comes back on it) rather than refuses
    // with 503, asked again while the places of waits whose clients have
    // gone are not back yet; kInvalid when none is taken within the bound.
    auto takenWait = [&] {
        for (int attempt = 0; attempt < 100; ++attempt) {
            netio::Socket s = Open(server);
            netio::SendAll(s, wait.data(), wait.size());
            if (!netio::WaitReadable(s, 100)) return s;
            netio::Close(s);
            netio::SleepMilliseconds(20);
        }
        return netio::kInvalid;
    };
    const struct {
        const char* how;
        void (*leave)(netio::Socket);
    } cases[] = {
        {"closed", [](netio::Socket s) { netio::Close(s); }},
        {"reset", [](netio::Socket s) { netio::Reset(s); }},
    };
    for (const auto& c : cases) {
        std::vector<netio::Socket> waits;
        for (int k = 0; k < 16; ++k) {
            waits.push_back(takenWait());
            ASSERT_NE(waits.back(), netio::kInvalid) << c.how << ": wait " << k;
        }
        for (netio::Socket s : waits) c.leave(s);
        netio::Socket next = takenWait();
        EXPECT_NE(next, netio::kInvalid) << "a wait is taken once sixteen were " << c.how;
        if (next != netio::kInvalid) netio::Close(next);
    }
    // Waits still open are answered as ever once released.
    netio::Socket s = takenWait();
    ASSERT_NE(s, netio::kInvalid);
    server.released = true;
    EXPECT_EQ(StatusLine(ReadUntil(s, "}")), "HTTP/1.1 200 OK");
    netio::Close(s);
}

TEST(UiServer, OnEveryAddressTheMachinesOwnNamesPassAndTheUrlIsOneOfThem) {
    Server server("0.0.0.0");
    std::vector<std::string> own = krnui::OwnNamesAndAddresses();
    std::string url = server.ui->Url();
    EXPECT_EQ(url.find("0.0.0.0"), std::string::npos) << url;
    std::string port = std::to_string(server.ui->Port());
    std::string urlHost = url.substr(7, url.size() - 8);  // "http://" ... "/"
    std::vector<std::string> hosts = {urlHost, "localhost:" + port};
    for (const std::string& name : own) hosts.push_back(name + ":" + port);
    for (const std::string& host : hosts) {
        std::string answer = Exchange(server, "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(StatusLine(answer), "HTTP/1.1 200 OK") << host;
    }
    // The tool says which pass.
    for (const std::string& name : own) EXPECT_NE(server.ui->AllowedHosts().find(name), std::string::npos) << name;
    EXPECT_EQ(StatusLine(Exchange(server, "GET / HTTP/1.1\r\nHost: rebind.example:" + port + "\r\n\r\n")),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(StatusLine(Exchange(server, "GET / HTTP/1.1\r\nHost: 0.0.0.0:" + port + "\r\n\r\n")),
              "HTTP/1.1 403 Forbidden");
}

}  // namespace
