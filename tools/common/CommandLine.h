// What the programs over the library share on their command lines: their messages on
// standard error, their usage errors, their help text on standard output and the name of an
// option that getopt_long refused.
#pragma once

#include <string>
#include <string_view>

namespace arcsift::tools {

// Writes "PROGRAM: TEXT" and a line feed to standard error, ignoring failures (the status
// tells).
void report(std::string_view program, std::string_view text);

// Reports `problem`, then `usage` and "Try 'PROGRAM --help' for more information.";
// answers the status of a usage error, 64.
int usageError(std::string_view program, std::string_view usage, std::string_view problem);

// Writes `text` to standard output; answers 0, or the write error's status once reported.
int writeText(std::string_view program, std::string_view text);

// The option a failed getopt_long call was about: a long one as written in `argv`, up to any
// "="; a short one as -X. Call right after getopt_long answered ':' or '?'.
std::string refusedOption(int argc, char** argv);
// Whether the refused option was a long one (then "option takes no value" when getopt_long
// named it, "unknown option" otherwise).
bool refusedLongOption(int argc, char** argv);

}  // namespace arcsift::tools
