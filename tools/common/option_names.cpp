#include "option_names.h"

#include <algorithm>
#include <cstdlib>

namespace krncli {

namespace {

// The name without its leading dashes and without a value given with "=":
// "--duration=5" and "-duration" both misspell "--duration".
std::string Bare(const std::string& option) {
    std::size_t start = option.find_first_not_of('-');
    if (start == std::string::npos) return "";
    std::string name = option.substr(start);
    return name.substr(0, name.find('='));
}

// Edits from one text to the other, a swap of two neighbours counting as one
// (the optimal string alignment distance): "contorl" is one from "control".
std::size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

bool LooksLikeAnOption(const std::string& text) {
    if (text.size() < 2 || text[0] != '-') return false;
    // "-3" and "-0.5" are values, not options.
    char* end = nullptr;
    std::strtod(text.c_str(), &end);
    return *end != '\0';
}

}  // namespace

std::string NearestOption(const std::string& given, const std::vector<std::string>& known) {
    std::string name = Bare(given);
    if (name.empty()) return "";
    // The nearer a short name is to every other, the fewer edits it takes:
    // "-x" is no typo of "-q".
    std::size_t limit = name.size() <= 2 ? 0 : name.size() <= 4 ? 1 : 2;
    std::string best;
    std::size_t bestDistance = limit + 1;
    for (const std::string& option : known) {
        std::size_t distance = Distance(name, Bare(option));
        if (distance < bestDistance) {
            best = option;
            bestDistance = distance;
        }
    }
    return best;
}

std::string UnknownArguments(const std::vector<std::string>& given, const std::vector<std::string>& known) {
    for (const std::string& argument : given) {
        if (!LooksLikeAnOption(argument)) continue;
        std::string nearest = NearestOption(argument, known);
        return "unknown option " + argument + (nearest.empty() ? "" : " (did you mean " + nearest + "?)");
    }
    return given.empty() ? "" : "unexpected argument \"" + given.front() + "\"";
}

}  // namespace krncli
