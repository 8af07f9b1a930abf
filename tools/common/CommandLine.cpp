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

bool refusedLongOption(int argc, char** argv) {
  return lastWord(argc, argv).rfind("--", 0) == 0;
}

std::string refusedOption(int argc, char** argv) {
  if (refusedLongOption(argc, argv)) {
    const std::string word = lastWord(argc, argv);
    return word.substr(0, word.find('='));
  }
  return std::string("-") + static_cast<char>(optopt);
}

}  // namespace arcsift::tools
