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

// What every program over the library does for the options they share, given
// getopt_long's answer `option`: 'h' writes `usage` and `help` to standard output, 'V'
// "PROGRAM VERSION" (the library's version); ':' is a usage error "option needs a value:
// OPTION", any other answer "unknown option: OPTION", or "option takes no value: OPTION"
// for a long option given a value. OPTION is a long option as written, up to any "=", or a
// short one as -X. Answers the exit status.
int answerCommonOption(std::string_view program, std::string_view usage, std::string_view help,
                       int option, int argc, char** argv);

}  // namespace arcsift::tools
