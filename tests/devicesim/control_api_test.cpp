// The HTTP control API against the library itself: a script posts a control
// message, waits for the reply that carries it, and the library reads the
// change; refusals change nothing; under the stepped clock the host reads,
// bit for bit, the pose the API reports, at each step of a motion.
#include "Korrin_Simulator.h"

#include "control_api.h"
#include "control_messages.h"
#include "devsim_support.h"
#include "pose_math.h"
#include "test_server.h"
#include "texts.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>

namespace {

using nlohmann::json;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

// Outcome of one HTTP call. A status of 0 means the response could not be read whole; since it
// equals no code that a test expects, a dropped connection fails the status check instead of
// passing for an answer.
struct HttpResult {
    unsigned status = 0;
    std::string body;
    // With exceptions switched off, a body that is not JSON comes back as a discarded value and
    // parse itself does not throw. Callers therefore check the status, or a field they need,
    // before relying on the content.
    json Json() const { return json::parse(body, nullptr, false); }
};

// One request on a connection of its own, as curl makes it.
HttpResult Request(const std::string& ip, std::uint16_t port, http::verb method, const std::string& target,
                   const std::string& body = "", const std::string& contentType = "application/json",
                   const std::string& origin = "", const std::string& host = "") {
    boost::asio::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(boost::asio::ip::make_address(ip), port));
    http::request<http::string_body> request(method, target, 11);
    // An empty host argument stands for the address and port actually connected to; a given one
    // replaces only the header, so the request still reaches this server while claiming another
    // name. Empty content type and origin arguments leave their headers out altogether.
    request.set(http::field::host, host.empty() ? ip + ":" + std::to_string(port) : host);
    if (!contentType.empty()) request.set(http::field::content_type, contentType);
    if (!origin.empty()) request.set(http::field::origin, origin);
    request.body() = body;
    // Derives Content-Length from the body, so it has to come after the body is set and before the
    // write.
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    beast::error_code ec;
    // Only the read reports through the error code and turns into status 0. A failed connect or
    // write throws, which the test framework reports as a failure of the running test.
    http::read(socket, buffer, response, ec);
    return {ec ? 0u : response.result_int(), response.body()};
}

// The scenario: the headset moves 1 m along +x and turns 90 degrees left in
// its first second; the controllers stand still with nothing pressed.
const char* kMotion = R"({
  "length": 4, "loop": false,
  "headset": {"battery": 80, "pose": {"keyframes": [
      {"t": 0, "position": [0, 0, 0], "euler": [0, 0, 0]},
      {"t": 1, "position": [1, 0, 0], "euler": [90, 0, 0]}]}},
  "controllers": [{"battery": 50, "pose": {"keyframes": [{"t": 0, "position": [-0.2, -0.3, -0.4]}]}},
                  {"battery": 60, "pose": {"keyframes": [{"t": 0, "position": [0.2, -0.3, -0.4]}]}}]
})";

class ControlApiThroughTheLibrary : public testing::Test {
protected:
    // Brings up, in order, the paused clock, the device server, the control API over that server,
    // and last the library, whose start-up needs a server that already answers. Each ASSERT leaves
    // SetUp at once, so what follows it may count on the step before.
    void SetUp() override {
        krntest::CaptureTexts();
        scenario = devsim::ParseScenario(kMotion, "motion");
        auto clock = std::make_shared<devsim::ScenarioClock>(0, 1);
        // Paused before any server can read it: from here scenario time moves only through seek
        // and step messages, which is what makes exact comparisons of poses possible.
        clock->Pause();
        control = std::make_shared<devsim::Control>(clock, true);
        devsim::ServerOptions options;
        options.control = control;
        server = devsimtest::StartOnOwnLoopback(scenario, options);
        ASSERT_TRUE(server);
        api = std::make_unique<devsim::ControlServer>(*server, control, devsim::PlayInfo{"motion", 4, false, {}});
        std::string error;
        ASSERT_TRUE(api->Start(server->Address(), 0, &error)) << error;
        std::string url = api->Url();
        // Port 0 had the system pick a free port, so the number is read back from the URL:
        // whatever follows the last colon, up to the first character that is not a digit.
        port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        ASSERT_EQ(KRN_Init_S(KRN_MODE_NETWORK, server->Address().c_str()), KRN_INIT_OK);
    }
    // Runs even when SetUp stopped halfway, hence the null checks. The API goes first because it
    // works on a reference to the device server. The loop delivers the awaited text only after
    // closing its socket, wake and network hold, so the next test's session does not overlap with
    // this one's.
    void TearDown() override {
        if (api) api->Stop();
        if (server) server->Stop();
        KRN_Quit_S();
        EXPECT_TRUE(krntest::WaitForText("receive thread Quit!", 10000));
    }
    // A braced list of name and value pairs passed as the body becomes a JSON object, because each
    // inner list has two elements and starts with a string.
    HttpResult Post(const std::string& target, const json& body) {
        return Request(server->Address(), port, http::verb::post, target, body.dump());
    }
    json State() { return Request(server->Address(), port, http::verb::get, "/api/state", "", "").Json(); }
    // Posts the message and waits until the host has the reply that carries it.
    void Drive(const json& message) {
        // The answer to a control message names, in "served", the number of the reply that will
        // carry the change. Waiting for exactly that number lets a test read the library right
        // after Drive, without sleeping or polling.
        HttpResult r = Post("/api/control", message);
        ASSERT_EQ(r.status, 200u) << message.dump() << " -> " << r.body;
        ASSERT_EQ(r.Json()["ok"], true);
        std::uint64_t served = r.Json()["served"];
        HttpResult w = Post("/api/wait", {{"served", served}, {"timeoutMs", 20000}});
        ASSERT_EQ(w.status, 200u) << w.body;
        ASSERT_EQ(w.Json()["served"], served);
    }

    devsim::Scenario scenario;
    std::shared_ptr<devsim::Control> control;
    std::unique_ptr<devsim::DeviceServer> server;
    // Declared after the server it refers to, so it is also destroyed before it.
    std::unique_ptr<devsim::ControlServer> api;
    std::uint16_t port = 0;
};

// Reads the numbers back as floats, the type the library hands out, so that the result can be
// compared with LibraryMatrix bit for bit.
std::array<float, 16> MatrixOf(const json& pose) {
    std::array<float, 16> m{};
    for (int i = 0; i < 16; ++i) m[i] = pose["matrix"][i].get<float>();
    return m;
}

// Record 0 is the headset and 1 is controller0; the index must stay below 3. The matrix is stored
// row by row, with the translation in elements 3, 7 and 11. The records are zeroed first, so a
// call that fills nothing yields a zero matrix rather than leftovers from the stack. Asking with
// another origin also changes what the loop requests next.
std::array<float, 16> LibraryMatrix(int record, std::int32_t origin = 0) {
    PoseRecord poses[3];
    std::memset(poses, 0, sizeof poses);
    KRN_GetSyncPose_S(origin, poses, 3);
    std::array<float, 16> m{};
    std::memcpy(m.data(), poses[record].poseMatrix, sizeof m);
    return m;
}

TEST_F(ControlApiThroughTheLibrary, EachMessageReachesTheHost) {
    struct Case {
        json message;
        std::function<bool()> reads;
    };
    // One running sequence, so the order matters. The headset battery of 12.5 and the disconnected
    // controller1 stay in force until "release all" gives 80 and connected back. The seek to 0.5 s
    // puts the headset at x = 0.5, as it moves 1 m in the first second, and the step of 0.25 s
    // takes it to 0.75. Entries that just return true check only that Drive gets its reply
    // through.
    const Case cases[] = {
        {{{"type", "button"}, {"device", "controller0"}, {"input", "trigger"}, {"value", true}},
         [] { return KRN_GetInputButtonState_S(KRN_DEVICE_CONTROLLER_0, 17) == 1; }},
        {{{"type", "button"}, {"device", "controller1"}, {"input", 2}, {"value", 9}},
         [] { return KRN_GetInputButtonState_S(KRN_DEVICE_CONTROLLER_1, 2) == 9; }},
        {{{"type", "touch"}, {"device", "controller0"}, {"input", "thumbstick"}, {"value", true}},
         [] { return KRN_GetInputTouchState_S(KRN_DEVICE_CONTROLLER_0, 16) == 1; }},
        {{{"type", "axis"}, {"device", "controller1"}, {"input", "trigger"}, {"value", {0.5, -0.25}}},
         [] {
             // Both values are exact in binary floating point, so plain equality holds after the
             // trip through JSON and the wire.
             AxisValue a = KRN_GetInputAnalogAxis_S(KRN_DEVICE_CONTROLLER_1, 17);
             return a.x == 0.5f && a.y == -0.25f;
         }},
        {{{"type", "battery"}, {"device", "headset"}, {"value", 12.5}},
         [] { return KRN_GetDeviceBatteryPercentage_S(KRN_DEVICE_HEADSET) == 12.5f; }},
        {{{"type", "connected"}, {"device", "controller1"}, {"value", false}},
         [] { return KRN_IsDeviceConnected_S(KRN_DEVICE_CONTROLLER_1) == 0; }},
        {{{"type", "dof"}, {"device", "headset"}, {"value", 3}},
         [] { return KRN_GetDegreeOfFreedom_S(KRN_DEVICE_HEADSET) == 3; }},
        {{{"type", "pose"}, {"device", "controller0"}, {"position", {0.5, 0.25, -1}}, {"euler", {90, 0, 0}}},
         [] {
             // The position must arrive exactly. A turn of 90 degrees puts its sine, 1, in element
             // 2; that value is computed, hence the small tolerance.
             std::array<float, 16> m = LibraryMatrix(1);
             return m[3] == 0.5f && m[7] == 0.25f && m[11] == -1.0f && std::fabs(m[2] - 1.0f) < 1e-6f;
         }},
        {{{"type", "release"}, {"device", "controller0"}, {"what", "button"}, {"input", "trigger"}},
         [] { return KRN_GetInputButtonState_S(KRN_DEVICE_CONTROLLER_0, 17) == 0; }},
        {{{"type", "release"}, {"what", "all"}},
         [] {
             return KRN_GetDeviceBatteryPercentage_S(KRN_DEVICE_HEADSET) == 80.0f &&
                    KRN_IsDeviceConnected_S(KRN_DEVICE_CONTROLLER_1) == 1;
         }},
        {{{"type", "playback"}, {"action", "seek"}, {"time", 0.5}}, [] { return LibraryMatrix(0)[3] == 0.5f; }},
        {{{"type", "step"}, {"seconds", 0.25}}, [] { return LibraryMatrix(0)[3] == 0.75f; }},
        {{{"type", "fault"}, {"fault", "pieces"}, {"on", true}}, [] { return true; }},
        {{{"type", "battery"}, {"device", "controller0"}, {"value", 1}},
         [] { return KRN_GetDeviceBatteryPercentage_S(KRN_DEVICE_CONTROLLER_0) == 1.0f; }},  // in pieces
        {{{"type", "fault"}, {"fault", "pieces"}, {"on", false}}, [] { return true; }},
        {{{"type", "playback"}, {"action", "pause"}}, [] { return true; }},
    };
    // A fatal failure inside Drive ends only Drive, not this loop; the trace tells which message
    // it belonged to.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.dump());
        Drive(c.message);
        EXPECT_TRUE(c.reads());
    }
    // An event goes out once, in the reply the API named (none queued ahead).
    Drive({{"type", "event"}, {"eventType", 77}, {"payloadHex", "0102"}});
    // The loop queues an event for every reply flagged with one, so the empty second poll shows
    // that only one reply carried it. Payload byte 1 is the second byte of the hex text "0102".
    EventRecord e{};
    ASSERT_EQ(KRN_PollEventQueue_S(&e), 1);
    EXPECT_EQ(e.type, 77);
    EXPECT_EQ(e.payload[1], 2);
    EXPECT_EQ(KRN_PollEventQueue_S(&e), 0);
    // What the script holds is marked as the script's.
    Drive({{"type", "battery"}, {"device", "headset"}, {"value", 40}});
    // Entry 0 of "held" is the headset. Its pose was moved by the clock alone, never set by a
    // message, so nothing is marked as holding it.
    json state = State();
    EXPECT_EQ(state["held"][0]["battery"], "script");
    EXPECT_EQ(state["held"][0]["pose"], nullptr);
    EXPECT_EQ(state["stepped"], true);
    EXPECT_EQ(state["faults"]["pieces"], false);
}

TEST_F(ControlApiThroughTheLibrary, RefusalsSayWhyAndChangeNothing) {
    Drive({{"type", "battery"}, {"device", "controller1"}, {"value", 40}});  // something held already
    json before = State();
    std::uint64_t version = control->Version();
    // 65,537 bytes, one more than 64 KiB. The blanks are not JSON either, yet 413 is expected and
    // not 400: size is judged before content.
    const std::string big(64 * 1024 + 1, ' ');
    const std::string host = server->Address() + ":" + std::to_string(port);
    // Each request is paired with the status it must get and a fragment that must occur somewhere
    // in the answer's body.
    struct Case {
        http::verb method;
        const char* target;
        std::string body;
        std::string contentType;
        std::string origin;
        std::string host;
        unsigned status;
        const char* says;
    };
    // Several values sit just past a limit: served 0 where 1 is the least, timeoutMs 60001 where
    // 60000 is the most. The unfinished step message is 29 characters long, so the parser reports
    // the end of input at column 30.
    const Case cases[] = {
        {http::verb::post, "/api/control", R"({"type":"button","device":1,"input":"trigger","value":true})",
         "application/json", "", "", 400, "button: device: must be a device's name: headset, controller0, controller1"},
        {http::verb::post, "/api/control", R"({"type":"button","device":"controller3","input":17,"value":true})",
         "application/json", "", "", 400, "unknown device"},
        {http::verb::post, "/api/control", R"({"type":"battery","device":"headset","value":"full"})",
         "application/json", "", "", 400, "battery: value: must be a number from 0 to 100"},
        {http::verb::post, "/api/control", R"({"type":"axis","device":"controller0","input":16,"value":[0, 2]})",
         "application/json", "", "", 400, "axis: value[1]: must be a number from -1 to 1"},
        {http::verb::post, "/api/control", R"({"type":"playback","action":"resume"})", "application/json", "", "", 400,
         "the clock is stepped"},
        {http::verb::post, "/api/control", "{\"type\": \"step\", \"seconds\": 1", "application/json", "", "", 400,
         "the body is not JSON: line 1, column 30: syntax error while parsing object - unexpected end "
         "of input"},
        {http::verb::post, "/api/control", "[]", "application/json", "", "", 400, "not a JSON object"},
        {http::verb::post, "/api/control", R"({"type":"step","seconds":1})", "text/plain", "", "", 415,
         "Content-Type: application/json"},
        {http::verb::post, "/api/control", R"({"type":"step","seconds":1})", "", "", "", 415,
         "Content-Type: application/json"},
        {http::verb::post, "/api/control", big, "application/json", "", "", 413, "over 64 KiB"},
        {http::verb::post, "/api/control", R"({"type":"step","seconds":1})", "application/json", "http://evil.example",
         "", 403, "another site"},
        {http::verb::post, "/api/control", R"({"type":"step","seconds":1})", "application/json", "",
         "evil.example:" + std::to_string(port), 403, "another site"},
        {http::verb::get, "/api/control", "", "", "", "", 405, "takes POST"},
        {http::verb::post, "/api/state", "{}", "application/json", "", "", 405, "takes GET"},
        {http::verb::post, "/api/teleport", "{}", "application/json", "", "", 404, "no such route"},
        {http::verb::get, "/index.html", "", "", "", "", 404, "only /api/"},
        {http::verb::post, "/api/wait", R"({"served":0})", "application/json", "", "", 400,
         "wait: served: must be a whole number from 1"},
        {http::verb::post, "/api/wait", R"({"timeoutMs":5})", "application/json", "", "", 400, "wait: served: missing"},
        {http::verb::post, "/api/wait", R"({"served":1,"timeoutMs":60001})", "application/json", "", "", 400,
         "timeoutMs: must be a whole number from 0 to 60000"},
        {http::verb::post, "/api/wait", R"({"served":1,"timeout":5})", "application/json", "", "", 400,
         "wait: timeout: unknown field"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " " + c.body.substr(0, 80));
        HttpResult r = Request(server->Address(), port, c.method, c.target, c.body, c.contentType, c.origin, c.host);
        EXPECT_EQ(r.status, c.status) << r.body;
        EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    }
    EXPECT_EQ(control->Version(), version);
    json after = State();
    // The library keeps exchanging while the refusals run, so the reply count grows, and the
    // origin is the host's choice; neither tells of a control change. The time stays in the
    // comparison, because the paused clock must not have moved.
    for (json* s : {&before, &after}) {
        s->erase("served");
        s->erase("origin");
    }
    EXPECT_EQ(before, after);
}

TEST_F(ControlApiThroughTheLibrary, AWaitForAReplyNoHostTakesTimesOut) {
    // Sent with Post, not Drive: Drive would wait for a reply that the hang keeps from the host.
    // The battery message below is still accepted and numbered at once, and only the wait for its
    // number runs into the 300 ms limit.
    ASSERT_EQ(Post("/api/control", {{"type", "fault"}, {"fault", "hang"}, {"on", true}}).status, 200u);
    HttpResult r = Post("/api/control", {{"type", "battery"}, {"device", "headset"}, {"value", 5}});
    ASSERT_EQ(r.status, 200u);
    std::uint64_t served = r.Json()["served"];
    HttpResult w = Post("/api/wait", {{"served", served}, {"timeoutMs", 300}});
    EXPECT_EQ(w.status, 408u);
    EXPECT_NE(w.body.find("no host took reply " + std::to_string(served) + " within 300 ms"), std::string::npos)
        << w.body;
    // Once the fault is off, the host gets it.
    ASSERT_EQ(Post("/api/control", {{"type", "fault"}, {"fault", "hang"}, {"on", false}}).status, 200u);
    server->Stop();  // ends the hanging exchange now rather than after --hang-ms
}

TEST_F(ControlApiThroughTheLibrary, TheSteppedClockGivesTheHostThePoseOfEachStep) {
    // Origin 1 as well: the API reports the poses for the origin the host asks for.
    for (std::int32_t origin : {0, 1}) {
        SCOPED_TRACE(origin);
        Drive({{"type", "playback"}, {"action", "seek"}, {"time", 0}});
        // The library asks for the new origin with its next request.
        LibraryMatrix(0, origin);
        // The seek's reply may answer a request made for the old origin, so the test waits until
        // the API itself reports the new one before it compares poses.
        ASSERT_TRUE(krntest::WaitUntil([&] { return State()["origin"] == origin; }, 20000));
        // Five steps of 0.2 s cover the whole motion, up to its last keyframe at 1 s. At step 3,
        // for example, the headset is at x = 0.6, turned by 54 degrees.
        for (int k = 1; k <= 5; ++k) {
            double t = 0.2 * k;
            Drive({{"type", "step"}, {"seconds", 0.2}});
            json state = State();
            ASSERT_EQ(state["origin"], origin);
            // The clock may add up its steps while t is a product, so the two can differ in the
            // last bits.
            EXPECT_NEAR(state["time"].get<double>(), t, 1e-9);
            std::array<float, 16> reported = MatrixOf(state["headset"]["pose"]);
            // The position is the matrix's translation, as it reads in the matrix.
            const json& matrix = state["headset"]["pose"]["matrix"];
            EXPECT_EQ(state["headset"]["pose"]["position"], (json{matrix[3], matrix[7], matrix[11]}));
            std::array<float, 16> read = LibraryMatrix(0, origin);
            // Compares bytes rather than values, so even 0 and -0 count as different.
            EXPECT_EQ(std::memcmp(read.data(), reported.data(), sizeof read), 0) << "step " << k;
            // Within float rounding of what the scenario defines at t.
            std::array<float, 16> defined =
                krnpose::PoseMatrix({t, origin == 1 ? 1.6 : 0.0, 0}, krnpose::QuatFromEuler({90 * t, 0, 0}));
            for (int i = 0; i < 16; ++i) EXPECT_NEAR(read[i], defined[i], 1e-5) << "step " << k << " element " << i;
            // The clock stands still: a later reply is the same, bit for bit.
            std::uint64_t next = State()["served"].get<std::uint64_t>() + 1;
            ASSERT_EQ(Post("/api/wait", {{"served", next}, {"timeoutMs", 20000}}).status, 200u);
            std::array<float, 16> again = LibraryMatrix(0, origin);
            EXPECT_EQ(std::memcmp(read.data(), again.data(), sizeof read), 0) << "step " << k;
        }
    }
}

}  // namespace
