// What every program of the project says about an option it does not know:
// its name and the nearest one it does know. Plain text in and out, with no
// command-line library, so that the benchmarks that read their few options
// by hand say it in the same words as the tools.
#pragma once

#include <string>
#include <vector>

namespace krncli {

// The option of `known` (each as typed, "--control", "-q") that `given` most
// likely misspells, dashes aside: for a name of three or four letters one
// edit away (a letter left out, added or changed, or two neighbours
// swapped), two for five letters or more, only the dashes for shorter ones;
// the first of equally near ones. Empty when none is that near.
std::string NearestOption(const std::string& given, const std::vector<std::string>& known);

// The refusal of arguments a program does not know, of the first of them
// that looks like an option (its value may be the next): `unknown option
// --contorl (did you mean --control?)`, `unknown option --xyz`; when none
// does, `unexpected argument "5"`.
std::string UnknownArguments(const std::vector<std::string>& given, const std::vector<std::string>& known);

}  // namespace krncli
