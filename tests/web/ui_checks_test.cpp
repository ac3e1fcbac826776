// The page server's refusals of other sites (DNS rebinding) and its --ui
// address, as tables of cases.
#include "ui_server.h"

#include <gtest/gtest.h>

namespace {

TEST(UiChecks, HostHeaderNamesOnlyThisServer) {
    const struct {
        const char* host;
        const char* listen;
        std::uint16_t port;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:8080", "127.0.0.1", 8080, true},
        {"localhost:8080", "127.0.0.1", 8080, true},
        {"LocalHost:8080", "127.0.0.1", 8080, true},
        {"127.45.6.7:8080", "127.0.0.1", 8080, true},
        {"[::1]:8080", "127.0.0.1", 8080, true},
        {"192.168.1.5:8080", "192.168.1.5", 8080, true},  // the address the user chose
        {"127.0.0.1", "127.0.0.1", 80, true},
        // Another site's name, even one that resolves here.
        {"rebind.example:8080", "127.0.0.1", 8080, false},
        {"localhost.rebind.example:8080", "127.0.0.1", 8080, false},
        {"127.0.0.1.rebind.example:8080", "127.0.0.1", 8080, false},
        {"0.0.0.0:8080", "0.0.0.0", 8080, false},
        {"192.168.1.6:8080", "192.168.1.5", 8080, false},
        // Another port, none, or a malformed one.
        {"127.0.0.1:8081", "127.0.0.1", 8080, false},
        {"127.0.0.1", "127.0.0.1", 8080, false},
        {"127.0.0.1:", "127.0.0.1", 8080, false},
        {"127.0.0.1:80a", "127.0.0.1", 80, false},
        {"127.0.0.1:0008080", "127.0.0.1", 8080, false},
        {"[::1", "127.0.0.1", 8080, false},
        {"", "127.0.0.1", 8080, false},
        {":8080", "127.0.0.1", 8080, false},
        {"127.0.0.256:8080", "127.0.0.1", 8080, false},
        {"127.0.0:8080", "127.0.0.1", 8080, false},
    };
    // No list of own names is passed here, so only loopback and the listening address can let a
    // host in.
    for (const auto& c : cases) {
        EXPECT_EQ(krnui::HostAllowed(c.host, c.listen, c.port), c.allowed) << c.host << " listening on " << c.listen;
    }
}

TEST(UiChecks, OnEveryAddressTheMachinesOwnNamesPass) {
    const std::vector<std::string> own = {"workstation", "192.168.1.20", "10.0.0.7"};
    const struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"192.168.1.20:8080", true},  {"10.0.0.7:8080", true},
        {"WorkStation:8080", true},   {"localhost:8080", true},
        {"127.0.0.1:8080", true},     {"0.0.0.0:8080", false},
        {"192.168.1.21:8080", false}, {"workstation.rebind.example:8080", false},
        {"192.168.1.20:8081", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(krnui::HostAllowed(c.host, "0.0.0.0", 8080, own), c.allowed) << c.host;
    }
    // Another address listened on: only it, not the machine's other names.
    EXPECT_FALSE(krnui::HostAllowed("workstation:8080", "192.168.1.20", 8080, own));
    EXPECT_TRUE(krnui::OriginAllowed("http://10.0.0.7:8080", "0.0.0.0", 8080, own));
    EXPECT_FALSE(krnui::OriginAllowed("http://10.0.0.8:8080", "0.0.0.0", 8080, own));
}

// Clients other than browsers usually send no Origin, so an empty one passes. One that is present
// needs the http scheme plus a host and port that pass: https fails even with both right, and so
// does the literal null that browsers send for an opaque origin.
TEST(UiChecks, OriginIsAbsentOrThisServerOverHttp) {
    EXPECT_TRUE(krnui::OriginAllowed("", "127.0.0.1", 9000));
    EXPECT_TRUE(krnui::OriginAllowed("http://127.0.0.1:9000", "127.0.0.1", 9000));
    EXPECT_TRUE(krnui::OriginAllowed("http://localhost:9000", "127.0.0.1", 9000));
    EXPECT_FALSE(krnui::OriginAllowed("http://rebind.example:9000", "127.0.0.1", 9000));
    EXPECT_FALSE(krnui::OriginAllowed("https://127.0.0.1:9000", "127.0.0.1", 9000));
    EXPECT_FALSE(krnui::OriginAllowed("null", "127.0.0.1", 9000));
    EXPECT_FALSE(krnui::OriginAllowed("http://", "127.0.0.1", 9000));
    EXPECT_FALSE(krnui::OriginAllowed("http://127.0.0.1:9001", "127.0.0.1", 9000));
}

TEST(UiChecks, UiAddressIsPortOrIpAndPort) {
    std::string ip, error;
    // Starts at 1 so that the 0 expected below can only have been written by the parser.
    std::uint16_t port = 1;
    // A bare port means loopback, so the page is not offered to other machines unless an address
    // is given.
    ASSERT_TRUE(krnui::ParseUiAddress("8080", &ip, &port, &error));
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, 8080);
    ASSERT_TRUE(krnui::ParseUiAddress("127.0.0.5:0", &ip, &port, &error));
    EXPECT_EQ(ip, "127.0.0.5");
    // Port 0 is accepted as a valid value; binding to it lets the system pick a free port.
    EXPECT_EQ(port, 0);
    // localhost as --listen takes it; no other name.
    ASSERT_TRUE(krnui::ParseUiAddress("localhost:8081", &ip, &port, &error));
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, 8081);
    // Each entry breaks one part of the form: 70000 is past the 16-bit limit of 65535, +5 and -1
    // carry signs, 127.0.0 lacks an octet. The message must name --ui so the user knows which
    // option to correct.
    for (const char* bad : {"", "http", "70000", "127.0.0.1:", ":8080", "8080x", "-1", "127.0.0.1:+5", "foo:8080",
                            "300.1.1.1:8080", "127.0.0:8080"}) {
        EXPECT_FALSE(krnui::ParseUiAddress(bad, &ip, &port, &error)) << bad;
        EXPECT_NE(error.find("--ui"), std::string::npos) << bad;
    }
}

}  // namespace

namespace {

// The media type is compared whole, after dropping parameters, surrounding spaces and case. A
// prefix match would let application/jsonp and application/json-seq through.
TEST(UiChecks, OnlyAJsonContentTypeCountsAsJson) {
    for (const char* json :
         {"application/json", "Application/JSON", "application/json; charset=utf-8", " application/json ;x=y"}) {
        EXPECT_TRUE(krnui::ContentTypeIsJson(json)) << json;
    }
    // What a form or a plain fetch of another site may send without a preflight.
    for (const char* other : {"", "text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                              "application/jsonp", "application/json-seq", "text/json"}) {
        EXPECT_FALSE(krnui::ContentTypeIsJson(other)) << other;
    }
}

}  // namespace

namespace {

// The codes sit on both sides of each boundary: 1003 passes and 1004 fails, 1011 passes and 1012
// fails, and 3000 to 4999 is open at both ends, with 2999 and 5000 just outside.
TEST(UiChecks, CloseCodesAClientMaySend) {
    const struct {
        std::uint16_t code;
        bool allowed;
    } cases[] = {{999, false}, {1000, true}, {1003, true},  {1004, false}, {1006, false},
                 {1007, true}, {1011, true}, {1012, false}, {1015, false}, {2999, false},
                 {3000, true}, {4999, true}, {5000, false}, {65535, false}};
    for (const auto& c : cases) EXPECT_EQ(krnui::CloseCodeAllowed(c.code), c.allowed) << c.code;
}

}  // namespace
