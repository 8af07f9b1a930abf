/*
 * Prints messages through short-lived sinks on descriptors 1 and 2 and turns failures into exit
 * statuses. answerCommonOption ends a getopt_long scan: help and version go out through writeText,
 * refused options through usageError, which in turn uses report. It reads getopt's globals optind
 * and optopt, so it must run right after the getopt_long call whose answer it is given.
 */
#include "tools/common/CommandLine.h"

#include <arcsift/arcsift.h>
#include <getopt.h>

namespace arcsift::tools {
namespace {

// The argument getopt_long read last.
std::string lastWord(int argc, char** argv) {
  return optind > 0 && optind <= argc && argv[optind - 1] != nullptr ? argv[optind - 1]
                                                                     : std::string();
}

}  // namespace

void report(std::string_view program, std::string_view text) {
  DescriptorSink errors(2);
  try {
    errors.write(std::string(program) + ": " + std::string(text) + "\n");
  } catch (const Error&) {
    // Standard error is gone: the status tells.
  }
}

int usageError(std::string_view program, std::string_view usage, std::string_view problem) {
  report(program, problem);
  DescriptorSink errors(2);
  try {
    // `usage` must end with its own line feed, since "Try" follows it directly.
    errors.write(std::string(usage) + "Try '" + std::string(program) +
                 " --help' for more information.\n");
  } catch (const Error&) {
    // The status tells.
  }
  return kStatusUsage;
}

int writeText(std::string_view program, std::string_view text) {
  DescriptorSink out(1);
  try {
    out.write(text);
  } catch (const Error& error) {
    report(program, error.message());
    return error.status();
  }
  return kStatusSuccess;
}

int answerCommonOption(std::string_view program, std::string_view usage, std::string_view help,
                       int option, int argc, char** argv) {
  switch (option) {
    case 'h':
      return writeText(program, std::string(usage) + std::string(help));
    case 'V':
      return writeText(program, std::string(program) + " " + version() + "\n");
    default:
      break;
  }
  const std::string word = lastWord(argc, argv);
  const bool isLong = word.rfind("--", 0) == 0;
  // "--lines=3" gives the name "--lines"; a short option is taken from optopt, as it may sit in a
  // cluster such as -lx.
  const std::string name =
      isLong ? word.substr(0, word.find('=')) : std::string("-") + static_cast<char>(optopt);
  if (option == ':') return usageError(program, usage, "option needs a value: " + name);
  // getopt_long leaves optopt 0 for an unknown long name, but sets it for a known one given a
  // value it does not take.
  return usageError(
      program, usage,
      (optopt != 0 && isLong ? "option takes no value: " : "unknown option: ") + name);
}

}  // namespace arcsift::tools
