// Command-line pieces both tools share: number checks that say what is wrong
// in the user's own terms, and --version.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace krncli {

// What is wrong with `text` as a number that must be above `lower` (or, with
// `lowerIncluded`, at least `lower`); empty when it is fine. "abc" is not a
// number, 0 is not above 0: the message says which, with the text as given,
// never the limits of a double.
std::string NumberProblem(const std::string& text, double lower, bool lowerIncluded);

// Validators for CLI11 built on NumberProblem.
CLI::Validator Above(double lower);
CLI::Validator AtLeast(double lower);

// --version prints "<tool> <version>" and exits with 0.
void AddVersionFlag(CLI::App& app, const std::string& tool);

}  // namespace krncli
