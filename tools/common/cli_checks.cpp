#include "cli_checks.h"

#include "Korrin_Simulator.h"
#include "option_names.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace krncli {

namespace {

// The shortest text that reads back as `value`, for messages: 0, 0.5, 1e-06.
std::string Short(double value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", value);
    return buffer;
}

CLI::Validator Make(double lower, bool lowerIncluded) {
    std::string description = (lowerIncluded ? "at least " : "above ") + Short(lower);
    return CLI::Validator(
        [lower, lowerIncluded](std::string& text) { return NumberProblem(text, lower, lowerIncluded); }, description);
}

// Every name the program takes, with its dashes, option groups' included.
void OptionNames(const CLI::App& app, std::vector<std::string>* names) {
    for (const CLI::Option* option : app.get_options()) {
        for (const std::string& name : option->get_lnames()) names->push_back("--" + name);
        for (const std::string& name : option->get_snames()) names->push_back("-" + name);
    }
    for (const CLI::App* group : app.get_subcommands([](const CLI::App*) { return true; })) OptionNames(*group, names);
}

}  // namespace

bool Parse(CLI::App& app, const std::string& tool, int argc, char** argv, int* exitCode) {
    app.failure_message([tool](const CLI::App* failed, const CLI::Error& e) {
        return tool + ": " + CLI::FailureMessage::simple(failed, e);
    });
    try {
        app.parse(argc, argv);
        return true;
    } catch (const CLI::ParseError& e) {
        // What was left over is known even when another check failed first:
        // a misspelt option explains that one too ("--json needs --once"
        // after "--onse").
        std::vector<std::string> unknown = app.remaining(true);
        if (e.get_exit_code() == 0 || unknown.empty()) {
            *exitCode = app.exit(e);
            return false;
        }
        std::vector<std::string> names;
        OptionNames(app, &names);
        *exitCode = app.exit(CLI::ExtrasError(UnknownArguments(unknown, names), CLI::ExitCodes::ExtrasError));
        return false;
    }
}

std::string NumberProblem(const std::string& text, double lower, bool lowerIncluded) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(begin, &end);
    // An empty text converts nothing, so end stays at begin; "5ms" stops at the m. Both fail here.
    bool whole = end != begin && *end == '\0';
    // strtod takes leading spaces, hex floats, "nan" and "inf"; none of them
    // is a plain number a user means here.
    if (!whole || text.find_first_of(" \t\nxXnNiI") != std::string::npos) return "\"" + text + "\" is not a number";
    // ERANGE is set for underflow too, so isinf singles out overflow: 1e999 is refused here, while
    // 1e-999 goes on to the bound check as a value at or near zero.
    if (errno == ERANGE && std::isinf(value)) return "\"" + text + "\" is too large";
    bool fine = lowerIncluded ? value >= lower : value > lower;
    if (!fine) return (lowerIncluded ? "must be at least " : "must be above ") + Short(lower) + ", not " + text;
    return "";
}

CLI::Validator Above(double lower) { return Make(lower, false); }
CLI::Validator AtLeast(double lower) { return Make(lower, true); }

void AddVersionFlag(CLI::App& app, const std::string& tool) {
    app.set_version_flag("--version", tool + " " + KRN_VERSION_STRING, "Print the version and exit");
}

bool IsIpv4(const std::string& text) {
    int parts = 0;
    std::size_t at = 0;
    // With <=, a trailing dot still yields its empty last part: "1.2.3." makes a final pass at 6,
    // the size, and is refused.
    while (at <= text.size()) {
        std::size_t dot = text.find('.', at);
        std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        // Length and digits are tested before stoi, which throws on an empty part or a number too
        // big for an int.
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(part) > 255)
            return false;
        ++parts;
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return parts == 4;
}

CLI::Validator DeviceAddress() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::size_t colon = text.find(':');
            // One colon and digits after it: an address with a port. (More
            // colons are IPv6, which the library refuses by itself.)
            if (colon == std::string::npos || text.find(':', colon + 1) != std::string::npos) return "";
            std::string port = text.substr(colon + 1);
            // An empty port passes this test, so "host:" is refused like "host:8000".
            if (port.find_first_not_of("0123456789") != std::string::npos) return "";
            return "\"" + text + "\": give the address alone (" + text.substr(0, colon) +
                   "): the port is the protocol's (8000, fixed), and the library always dials it";
        },
        "");
}

// The two-argument form keeps the text as given; CLI11's one-argument form would append " is
// required".
CLI::RequiredError Missing(const std::string& what) { return CLI::RequiredError(what, CLI::ExitCodes::RequiredError); }

}  // namespace krncli
