#include "cli_checks.h"

#include "Korrin_Simulator.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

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
        [lower, lowerIncluded](std::string& text) { return NumberProblem(text, lower, lowerIncluded); },
        description);
}

}  // namespace

std::string NumberProblem(const std::string& text, double lower, bool lowerIncluded) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(begin, &end);
    bool whole = end != begin && *end == '\0';
    // strtod takes leading spaces, hex floats, "nan" and "inf"; none of them
    // is a plain number a user means here.
    if (!whole || text.find_first_of(" \t\nxXnNiI") != std::string::npos)
        return "\"" + text + "\" is not a number";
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

}  // namespace krncli
