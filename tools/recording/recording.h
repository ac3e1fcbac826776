// The recording format shared by korrin-devicesim (its recording proxy and
// its replay) and korrin-monitor (--record): JSON Lines, a header line and
// then one line per exchange. Described for users in
// tools/devicesim/RECORDING.md.
#pragma once

#include "Korrin_Simulator.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace krnrec {

inline constexpr int kFormatVersion = 1;
inline constexpr const char* kFormatName = "korrin-recording";

// Device side: the proxy saw every byte. Host side: the monitor saw what the
// queries return.
enum class Source { Device, Host };
const char* SourceName(Source source);

// How an exchange ended, as the proxy saw the device.
enum class Outcome {
    Reply,    // a whole reply, then the end of the stream
    Refused,  // the device refused the connection
    Reset,    // the device reset the connection
    Short,    // the device closed before a whole reply
    Silent,   // the device sent no whole reply before the host gave up
};
const char* OutcomeName(Outcome outcome);

struct Header {
    int version = kFormatVersion;
    std::string tool;     // "korrin-devicesim 1.0.0"
    std::string created;  // "2026-12-18T19:30:00.000Z"
    Source source = Source::Device;
    std::string from;  // the device's address, or the monitor's target
};

struct Exchange {
    double time = 0;          // seconds since the recording started
    double milliseconds = 0;  // how long the exchange took
    std::int32_t origin = 0;  // the request's origin model
    // The request's bytes when they are not the usual 24 (prefix, origin,
    // zeros); empty otherwise.
    std::string oddRequest;
    Outcome outcome = Outcome::Reply;
    // The reply's bytes as they came: 728 for a whole reply, fewer for a
    // failed one; more when the device sent more.
    std::string reply;

    bool HasState() const { return reply.size() >= sizeof(SimulatorState); }
    SimulatorState State() const;  // the first 728 bytes; HasState() first
    void SetState(const SimulatorState& state);
};

// Refusal of a recording: "NAME: line N: WHAT".
class RecordingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Recording {
    Header header;
    std::vector<Exchange> exchanges;
    std::vector<std::string> warnings;  // "NAME: line N: WHAT"
};

// One line each, without the line end.
std::string HeaderLine(const Header& header);
std::string ExchangeLine(const Exchange& exchange);

// The readable fields of a reply, and back. StateFromJson fills what the
// fields give (alignment bytes zero); `path` names the place in refusals.
nlohmann::ordered_json StateJson(const SimulatorState& state);
SimulatorState StateFromJson(const nlohmann::ordered_json& j, const std::string& path);

// A float as the shortest decimal that reads back as the same float (0.1f
// is 0.1); not finite: "NaN", "Infinity", "-Infinity".
nlohmann::ordered_json FloatJson(float value);

// Throws RecordingError. A last line that is cut short (no line end, not
// valid JSON) is dropped with a warning.
Recording ParseRecording(const std::string& text, const std::string& name);
Recording LoadRecording(const std::string& path);

// Appends lines to a file, each one flushed at once, so that a crash leaves
// at most the last line cut short. Safe to use from several threads.
class Writer {
public:
    Writer() = default;
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Creates (truncates) the file and writes the header; false with a
    // message when it can't.
    bool Open(const std::string& path, const Header& header, std::string* error);
    bool Write(const Exchange& exchange);
    void Close();
    bool IsOpen() const { return file_ != nullptr; }

private:
    bool WriteLine(const std::string& line);
    std::mutex mutex_;
    std::FILE* file_ = nullptr;
};

// Milliseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.mmmZ"; and now.
std::string IsoTimestamp(std::uint64_t wallMilliseconds);
std::string NowTimestamp();

}  // namespace krnrec
