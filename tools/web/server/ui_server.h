// The web page server both tools share: the page's files over HTTP and one
// WebSocket (/ws) per open page, on a thread of its own. The tool publishes
// its state as JSON texts and answers the page's messages; this layer only
// carries them, and refuses requests that come from another site.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace krnui {

// A request to /api/...: its body is at most kMaxApiBodyBytes (a longer one
// is refused with 413 before it gets here).
struct ApiRequest {
    std::string method;  // "GET", "POST", ...
    std::string path;    // "/api/state", without the query
    std::string contentType;
    std::string body;
};

struct ApiAnswer {
    unsigned status = 200;
    std::string body;  // JSON text
    // When set, the answer is not ready: this is asked again about every
    // millisecond, on the server's thread, until it fills *answer and says
    // true (it keeps its own deadline). At most 16 answers wait at once:
    // past that the request is answered 503, {"ok":false,"error":"busy: ..."}.
    std::function<bool(ApiAnswer* answer)> later;
};

inline constexpr std::size_t kMaxApiBodyBytes = 64 * 1024;

struct UiOptions {
    std::string ip = "127.0.0.1";
    std::uint16_t port = 0;  // 0 picks a free one
    // Serve the page (its files and /ws); false serves only the API.
    bool page = true;
    // Requests under /api/, on the server's thread, after the Host and
    // Origin checks.
    std::function<ApiAnswer(const ApiRequest&)> api;
    // Sent to each page as its first message (a JSON text).
    std::function<std::string()> hello;
    // Each text message of a page, on the server's thread; the returned
    // text goes back to that page alone (empty: nothing).
    std::function<std::string(const std::string&)> onMessage;
};

class UiServer {
public:
    explicit UiServer(UiOptions options);
    ~UiServer();
    UiServer(const UiServer&) = delete;
    UiServer& operator=(const UiServer&) = delete;

    // Listens and starts serving; false with a message when it can't listen.
    bool Start(std::string* error);
    // Closes every page's connection and stops; idempotent.
    void Stop();
    std::uint16_t Port() const;
    // "http://IP:PORT/"; listening on every address (0.0.0.0), one of the
    // machine's own addresses that a browser elsewhere can name.
    std::string Url() const;
    // The hosts a page's address may name, for the tool to say: "localhost,
    // 127.x.y.z, [::1]", then the machine's own names and addresses when
    // listening on every address, or else the address listened on.
    std::string AllowedHosts() const;
    // Sends a state text to every open page. A page that has not taken the
    // previous state yet gets only the newest one, so a slow page never
    // makes memory grow.
    void Publish(std::string text);
    std::size_t PageCount() const;
    // HTTP connections served at once: 64, or fewer when the process's
    // descriptor limit, measured at Start, leaves fewer.
    std::size_t MaxConnections() const;

    // The sessions reach the server's state through this.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The checks against DNS rebinding, kept pure so that they can be tested.
// A Host header is allowed when it names a loopback name or address
// (localhost, 127.x.y.z, [::1]) or the listening address itself, with the
// listening port (or no port for port 80). Listening on every address
// (0.0.0.0), which no browser names, the machine's own names and addresses
// (`ownNames`, compared without regard to case) pass instead.
bool HostAllowed(std::string_view host, std::string_view listenIp, std::uint16_t port,
                 const std::vector<std::string>& ownNames = {});
// An Origin header is allowed when absent (a program, not a page) or when it
// is http:// followed by an allowed host.
bool OriginAllowed(std::string_view origin, std::string_view listenIp, std::uint16_t port,
                   const std::vector<std::string>& ownNames = {});

// Whether a client may send this code in a WebSocket close frame: 1000-1003,
// 1007-1011 and 3000-4999 (RFC 6455's own and those left to libraries and
// applications); any other is answered with 1002.
bool CloseCodeAllowed(std::uint16_t code);

// This machine's host name and IPv4 addresses, loopback ones left out (the
// platform file of the OS finds them).
std::vector<std::string> OwnNamesAndAddresses();

// Whether a Content-Type header says JSON: application/json, in any case,
// with or without parameters.
bool ContentTypeIsJson(std::string_view contentType);

// "[IP:]PORT" as given to --ui: the IP defaults to 127.0.0.1. False with a
// message when it is not that.
// `option` names the option in the message (--ui, --control).
bool ParseUiAddress(const std::string& text, std::string* ip, std::uint16_t* port, std::string* error,
                    const std::string& option = "--ui");

// The page's files, embedded at build time.
struct Asset {
    const char* path;  // "/index.html"
    const char* type;  // its Content-Type
    const unsigned char* data;
    std::size_t size;
};
const Asset* FindAsset(std::string_view path);

}  // namespace krnui
