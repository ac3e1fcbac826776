// The page server's pure pieces: which Host and Origin headers are ours, the
// close codes a client may send, and the --ui address.
#include "ui_server.h"

#include "cli_checks.h"

#include <cctype>
#include <cstdlib>

namespace krnui {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for a negative value, which a plain
// char above 127 can be.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Dotted-decimal IPv4 with a first byte of 127.
bool IsLoopbackIpv4(std::string_view text) {
    int parts = 0;
    std::size_t at = 0;
    unsigned first = 0;
    // The bound is <= so that a trailing dot still gives one more, empty part: "127.0.0.1."
    // reaches at == 10 == size and is refused there, as empty text is on the first pass.
    while (at <= text.size()) {
        std::size_t end = text.find('.', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(at, end - at);
        // At most three digits keeps value at 999 or below, so the sum can't overflow before the
        // 255 check.
        if (part.empty() || part.size() > 3) return false;
        unsigned value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        at = end + 1;
        if (end == text.size()) break;
    }
    // Short forms such as "127.1" end with parts == 2 and are refused.
    return parts == 4 && first == 127;
}

}  // namespace

// Splits the header into name and port, checks the port against the server's own first, then the
// name. OriginAllowed sends its host part through here too, so a change affects both checks.
bool HostAllowed(std::string_view host, std::string_view listenIp, std::uint16_t port,
                 const std::vector<std::string>& ownNames) {
    std::string_view name = host;
    std::string_view portText;
    // A bracketed IPv6 address has colons of its own, so the port is looked for only after the
    // bracket: "[::1]:8080" gives "[::1]" and ":8080". The brackets stay in the name for the
    // comparison below.
    if (!name.empty() && name.front() == '[') {
        std::size_t close = name.find(']');
        if (close == std::string_view::npos) return false;
        portText = name.substr(close + 1);
        name = name.substr(0, close + 1);
    } else {
        std::size_t colon = name.rfind(':');
        if (colon != std::string_view::npos) {
            portText = name.substr(colon);
            name = name.substr(0, colon);
        }
    }
    // A client leaves the port out when it is HTTP's default, 80.
    if (portText.empty()) {
        if (port != 80) return false;
    } else {
        // portText still has its colon, so sizes 2 to 6 mean one to five digits, at most 99999; a
        // bare "localhost:" is refused.
        if (portText.front() != ':' || portText.size() < 2 || portText.size() > 6) return false;
        unsigned value = 0;
        for (char c : portText.substr(1)) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value != port) return false;
    }
    if (name.empty()) return false;
    // Loopback names pass whatever address the server listens on.
    if (EqualNoCase(name, "localhost") || name == "[::1]" || IsLoopbackIpv4(name)) return true;
    // Every address: the machine's own names and addresses, as a browser
    // elsewhere would reach it. The wildcard itself no browser names.
    if (listenIp == "0.0.0.0") {
        for (const std::string& own : ownNames) {
            if (!own.empty() && EqualNoCase(name, own)) return true;
        }
        return false;
    }
    // The address the user chose to listen on.
    return !listenIp.empty() && name == listenIp;
}

bool OriginAllowed(std::string_view origin, std::string_view listenIp, std::uint16_t port,
                   const std::vector<std::string>& ownNames) {
    // Handle passes an empty origin when the request has no such header, as with clients that are
    // not browsers.
    if (origin.empty()) return true;
    constexpr std::string_view kScheme = "http://";
    if (origin.size() <= kScheme.size() || !EqualNoCase(origin.substr(0, kScheme.size()), kScheme)) return false;
    return HostAllowed(origin.substr(kScheme.size()), listenIp, port, ownNames);
}

// WsSession::Run answers a code refused here with 1002. The gap from 1004 to 1006 holds codes that
// WebSocket reserves and that may not be sent in a close frame.
bool CloseCodeAllowed(std::uint16_t code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) || (code >= 3000 && code <= 4999);
}

bool ContentTypeIsJson(std::string_view contentType) {
    // Parameters don't count: "application/json; charset=utf-8" passes. Without a semicolon, npos
    // makes substr take the whole text.
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return EqualNoCase(type, "application/json");
}

// Writes ip and port only on success and error only on failure; all three must point to something.
bool ParseUiAddress(const std::string& text, std::string* ip, std::uint16_t* port, std::string* error,
                    const std::string& option) {
    std::size_t colon = text.rfind(':');
    std::string address = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
    char* end = nullptr;
    unsigned long value = std::strtoul(digits.c_str(), &end, 10);
    // The digit check is needed beside strtoul, which would take leading spaces, a sign or
    // trailing text. A number too big for it comes back as ULONG_MAX and fails the range check.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || value > 65535) {
        *error = option + ": not a port: \"" + digits + "\" (give PORT or IP:PORT)";
        return false;
    }
    if (address.empty()) {
        *error = option + ": no address before the colon in \"" + text + "\"";
        return false;
    }
    // As --listen takes it: "localhost" is what people type, and no other
    // name is looked up.
    if (address == "localhost") address = "127.0.0.1";
    if (!krncli::IsIpv4(address)) {
        *error =
            option + ": \"" + address + "\" is not an IPv4 address (four numbers 0 to 255 with dots, or localhost)";
        return false;
    }
    *ip = address;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace krnui
