/*
 * Converts each named file, or standard input, to JSON on descriptor 1. jsonMain scans the options
 * into one Settings, settles the operands, then passes them in order to exportOne, which decodes
 * and writes one document. Library errors caught there go to failed, which reports them and
 * answers an Export: a status, and whether to stop. The operands share one output sink, and the
 * loop keeps the highest status.
 */
#include "tools/json/JsonMain.h"

#include <arcsift/arcsift.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/CommandLine.h"

namespace arcsift::tools {
namespace {

constexpr std::string_view kProgram = "arcsift-json";
constexpr std::string_view kUsage = "usage: arcsift-json [OPTIONS] FILE...\n";
constexpr std::string_view kHelp =
    "Writes the decoded content of keyed archives and property lists as JSON.\n"
    "\n"
    "One FILE gives one JSON document; several give JSON Lines, one line per file:\n"
    "{\"file\": PATH, \"value\": DOCUMENT} or {\"file\": PATH, \"error\": {\"status\": N, "
    "\"message\": TEXT}}.\n"
    "A FILE of - is standard input.\n"
    "\n"
    "  -i, --indent=N   indent nested values by N spaces (0 to 16; 0, the default, is\n"
    "                   compact); JSON Lines stay compact\n"
    "  -l, --lines      JSON Lines even for one file\n"
    "      --no-nested  leave data that holds a property list as data, without \"$plist\"\n"
    "      --class-chains\n"
    "                   give each placeholder \"$classes\": its class and superclasses\n"
    "      --max-output=SIZE\n"
    "                   refuse a file whose JSON would take more than SIZE bytes (a suffix\n"
    "                   K, M or G multiplies by 1024s; 0: no bound; the default is 64 times\n"
    "                   the file plus 64M)\n"
    "  -h, --help       this text\n"
    "  -V, --version    the version\n"
    "  --               end of options: every later argument is a FILE\n"
    "\n"
    "See arcsift-json(1) for the mapping of values to JSON.\n";

struct Settings {
  Options options;  // nested lists, class chains and the bound as the options say, and
                    // files mapped: the program owns its process
  int indent = 0;
  bool lines = false;
};

// A size as --max-output takes it: decimal digits, then optionally K, M or G (1024, 1024^2,
// 1024^3); nothing when the text is not one or the size does not fit 64 bits.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t value = 0;
  // from_chars takes no sign or space here and stops at the first byte that is not a digit, which
  // leaves the suffix after `end`. "2G" gives 2 << 30 = 2147483648; "2GB" gives nothing, as its
  // suffix matches none below.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  std::string_view suffix(end, static_cast<std::size_t>(text.data() + text.size() - end));
  int shift = 0;
  if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  // Checked before shifting, because the shift would drop high bits silently: for G the largest
  // value is 2^34 - 1, so 17179869184G is refused.
  if (shift != 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

// The outcome of one file.
struct Export {
  int status;
  bool stop;  // standard output failed: nothing more can be written
};

// After a failed write no error line is tried, since it would go to the same broken output. Any
// other failure, in line mode, still gives its file a line. If that line cannot be written, the
// write's status replaces the file's own and the run stops.
Export failed(const Error& error, std::string_view operand, const Settings& settings, Sink& out) {
  report(kProgram, error.message());
  if (error.kind() == ErrorKind::writeFailed) return Export{error.status(), true};
  if (settings.lines) {
    try {
      writeJsonErrorLine(out, operand, error);
    } catch (const Error& written) {
      report(kProgram, written.message());
      return Export{written.status(), true};
    }
  }
  return Export{error.status(), false};
}

// One operand, read (standard input for "-") and written as a document or as one line.
Export exportOne(const std::string& operand, const Settings& settings, Sink& out) {
  try {
    Options options = settings.options;
    options.name = operand;
    const Document document = operand == "-" ? Document::fromDescriptor(0, options)
                                             : Document::fromFile(operand, options);
    if (settings.lines) {
      document.writeJsonLine(out, operand);
    } else {
      document.writeJson(out, settings.indent);
    }
    return Export{kStatusSuccess, false};
  } catch (const Error& error) {
    return failed(error, operand, settings, out);
  } catch (const std::bad_alloc&) {
    // Turned into an Error so that it takes the same path as other failures and the remaining
    // files still get their turn.
    return failed(Error(ErrorKind::outOfMemory, operand + ": out of memory"), operand, settings,
                  out);
  }
}

}  // namespace

int jsonMain(int argc, char** argv) {
  if (argc < 1 || argv == nullptr) return usageError(kProgram, kUsage, "no file operand");
  static const option kOptions[] = {
      {"indent", required_argument, nullptr, 'i'},     {"lines", no_argument, nullptr, 'l'},
      {"no-nested", no_argument, nullptr, 'N'},        {"class-chains", no_argument, nullptr, 'C'},
      {"max-output", required_argument, nullptr, 'M'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},          {nullptr, 0, nullptr, 0},
  };
  Settings settings;
  settings.options.mapLargeFiles = true;
  opterr = 0;  // the messages are the program's own
  optind = 0;  // a fresh scan (GNU), for a second call in one process
  for (;;) {
    // The leading colon makes getopt_long answer ':' rather than '?' for a missing value, which
    // answerCommonOption relies on. N, C and M are not in the string, so those options exist in
    // long form only.
    const int option = getopt_long(argc, argv, ":i:lhV", kOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'i': {
        const std::string_view value = optarg;
        int indent = -1;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), indent);
        // The whole value must be a number: "4x" stops before the end, an empty value is an error,
        // and "-1", which from_chars accepts for an int, fails the range check.
        if (error != std::errc() || end != value.data() + value.size() || indent < 0 ||
            indent > kMaxJsonIndent) {
          return usageError(kProgram, kUsage,
                            "--indent takes a number from 0 to " + std::to_string(kMaxJsonIndent) +
                                ", not '" + std::string(value) + "'");
        }
        settings.indent = indent;
        break;
      }
      case 'l':
        settings.lines = true;
        break;
      case 'N':
        settings.options.nestedPropertyLists = false;
        break;
      case 'C':
        settings.options.classChains = true;
        break;
      case 'M': {
        settings.options.maxOutput = parseSize(optarg);
        // "0" passes this test, being a present value of 0; only text that parseSize refuses
        // leaves maxOutput empty.
        if (!settings.options.maxOutput) {
          return usageError(kProgram, kUsage,
                            "--max-output takes a size in bytes (K, M or G after it "
                            "for 1024s), not '" +
                                std::string(optarg) + "'");
        }
        break;
      }
      default:
        return answerCommonOption(kProgram, kUsage, kHelp, option, argc, argv);
    }
  }
  // By default GNU getopt_long moves operands behind the options as it scans, so the files start
  // at optind even when options stood between them.
  std::vector<std::string_view> operands(argv + optind, argv + argc);
  // isatty also answers 0 for a closed descriptor 0; EBADF tells that case from a pipe or file,
  // which is read as "-".
  if (operands.empty()) {
    // Standard input that is not a terminal is the input, as for jq.
    if (::isatty(0) || errno == EBADF) return usageError(kProgram, kUsage, "no file operand");
    operands.push_back("-");
  }
  if (operands.size() > 1) settings.lines = true;

  DescriptorSink out(1);
  int status = kStatusSuccess;
  for (std::string_view operand : operands) {
    const Export result = exportOne(std::string(operand), settings, out);
    // Updated before the stop test, so that the status of a failed write counts too.
    status = std::max(status, result.status);
    if (result.stop) break;
  }
  return status;
}

}  // namespace arcsift::tools
