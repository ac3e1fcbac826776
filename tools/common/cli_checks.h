// Command-line pieces the tools share: the parse itself, number checks that
// say what is wrong in the user's own terms, and --version.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace krncli {

// Parses the command line as `tool`'s. False, with the status to end with in
// *exitCode (0 after --help or --version), when the program is to end. Every
// refusal begins with the tool's name, so that a script running several
// programs shows which one refused; an argument the program does not know is
// refused before anything else on the line (an option it needs, say), by
// name and with the nearest option it does know.
bool Parse(CLI::App& app, const std::string& tool, int argc, char** argv, int* exitCode);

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

// Four numbers 0 to 255 with dots, as every option that takes an IPv4
// address wants it (host names are not looked up, so that the address used
// is the one the user sees).
bool IsIpv4(const std::string& text);

// The check for an address the library dials (--address): a port given
// with it is refused, since the library always uses the protocol's (8000).
// Anything else goes to the library, whose own refusal (result 5) says what
// an IPv4 address is.
CLI::Validator DeviceAddress();

// A usage error for a command line that lacks something, in the user's
// words ("say where the device is: ..."), with CLI11's exit code for a
// missing option.
CLI::RequiredError Missing(const std::string& what);

}  // namespace krncli
