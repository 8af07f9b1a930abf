#include "tools/json/JsonMain.h"

#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "arcsift/DelvixMain.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/runtime/Text.h"

#ifndef ARCSIFT_VERSION
#error "ARCSIFT_VERSION must name the project's version"
#endif

namespace arcsift {
namespace {

using foundation::OutputStream;

constexpr const char* kProgram = "arcsift-json";
// What a file that the readers refuse is not: arcsift-json reads plain property lists too.
constexpr std::string_view kNotReadable = "not a property list";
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
  JsonOptions options;
  bool lines = false;
  // The largest document written, in bytes (0: any); nothing for the default, which
  // follows the file's size (defaultMaxJsonOutput).
  std::optional<std::uint64_t> maxOutput;
};

// The bound on `decoded`'s document that `settings` give.
std::uint64_t maxOutputOf(const Settings& settings, const DecodedPropertyList& decoded) {
  return settings.maxOutput ? *settings.maxOutput : defaultMaxJsonOutput(decoded.byteCount());
}

// A size as --max-output takes it: decimal digits, then optionally K, M or G (1024, 1024^2,
// 1024^3); nothing when the text is not one or the size does not fit 64 bits.
std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t value = 0;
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
  if (shift != 0 && value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

int usageError(OutputStream& errors, const std::string& problem) {
  report(errors, kProgram, problem);
  errors.write(kUsage);
  errors.write("Try 'arcsift-json --help' for more information.\n");
  try {
    errors.flush();
  } catch (const std::system_error&) {
    // The status tells.
  }
  return kStatusUsage;
}

int writeText(OutputStream& out, OutputStream& errors, std::string_view text) {
  try {
    out.write(text);
    out.flush();
  } catch (const std::system_error& error) {
    report(errors, kProgram, std::string("write error: ") + std::strerror(error.code().value()));
    return kStatusIoError;
  }
  return kStatusSuccess;
}

void writeErrorLine(OutputStream& out, std::string_view displayName, int status,
                    std::string_view message) {
  out.write("{\"file\":");
  writeJsonString(out, displayName);
  out.write(",\"error\":{\"status\":");
  out.write(std::to_string(status));
  out.write(",\"message\":");
  writeJsonString(out, message);
  out.write("}}\n");
}

// The outcome of one file: decoded by `read`, written as a document or as one JSON line.
struct Export {
  int status;
  bool stop;  // standard output failed: nothing more can be written
};

Export exportOne(std::string_view name, std::string_view displayName,
                 const std::function<std::shared_ptr<const foundation::ArchiveBytes>()>& read,
                 const Settings& settings, OutputStream& out, OutputStream& errors) {
  std::optional<DecodedPropertyList> decoded;
  std::shared_ptr<const foundation::ArchiveBytes> bytes;
  JsonOptions compact = settings.options;
  compact.indent = 0;
  const JsonOptions& options = settings.lines ? compact : settings.options;
  // The document's size is found before anything of it is written: one larger than the
  // bound is refused whole.
  std::string tooLarge;
  auto decode = [&] {
    bytes = read();
    decoded.emplace(DecodedPropertyList::decode(bytes));
    const std::uint64_t bound = maxOutputOf(settings, *decoded);
    if (bound == 0) return;
    if (std::optional<std::uint64_t> most = jsonSizeBound(*decoded, options);
        most && *most <= bound) {
      return;
    }
    const std::uint64_t size = jsonSize(*decoded, options);
    if (size > bound) tooLarge = jsonTooLargeMessage(name, size, bound);
  };
  auto changed = [&] { return bytes != nullptr && bytes->changedWhileRead(); };
  // Refused for its size: the outcome of a file that decoding refused.
  auto refused = [&](FileOutcome outcome) {
    if (outcome.status == kStatusSuccess && !tooLarge.empty()) {
      return FileOutcome{kStatusUnhandledException, tooLarge, false, Failure::outputTooLarge};
    }
    return outcome;
  };
  FileOutcome outcome;
  if (!settings.lines) {
    outcome = refused(decodeThenWrite(
        name, kNotReadable, decode,
        [&] {
          if (!tooLarge.empty()) return;
          writeJson(*decoded, out, options);
          out.put('\n');
          out.flush();
        },
        changed));
    if (outcome.status != kStatusSuccess) report(errors, kProgram, outcome.message);
    return Export{outcome.status, outcome.failure == Failure::writeFailed};
  }
  outcome = refused(decodeThenWrite(
      name, kNotReadable, decode,
      [&] {
        if (!tooLarge.empty()) return;
        out.write("{\"file\":");
        writeJsonString(out, displayName);
        out.write(",\"value\":");
        writeJson(*decoded, out, options);
        out.write("}\n");
        out.flush();
      },
      changed));
  if (outcome.status == kStatusSuccess) return Export{kStatusSuccess, false};
  report(errors, kProgram, outcome.message);
  if (outcome.failure == Failure::writeFailed) return Export{outcome.status, true};
  try {
    if (outcome.duringWrite) {
      // The line as far as it went (a failure after a complete line leaves it whole). A
      // file truncated while it was written has its line whole, what was lost reading as
      // zeros: the error record after it tells a reader of the stream.
      if (outcome.failure != Failure::changedWhileRead) {
        out.put('\n');
      } else {
        writeErrorLine(out, displayName, outcome.status, outcome.message);
      }
    } else {
      writeErrorLine(out, displayName, outcome.status, outcome.message);
    }
    out.flush();
  } catch (const std::system_error& error) {
    report(errors, kProgram, std::string("write error: ") + std::strerror(error.code().value()));
    return Export{kStatusIoError, true};
  }
  return Export{outcome.status, false};
}

// Standard input, read once from where it stands. Bytes that cannot begin a property list
// (not "bplist", not a byte order mark, '<' or XML white space first) end the reading as soon
// as they are read, as does white space that runs on past kMaxLeadingSpace: the readers then
// refuse what was read.
std::shared_ptr<const foundation::ArchiveBytes> readStandardInput() {
  static constexpr std::size_t kMaxLeadingSpace = std::size_t{1} << 20;
  static constexpr std::string_view kBinary = "bplist";
  enum class Verdict { Undecided, Accepted, Refused };
  Verdict verdict = Verdict::Undecided;
  std::size_t checked = 0;
  return foundation::dataWithContentsOfDescriptor(0, "-", [&](std::span<const std::uint8_t> bytes) {
    while (verdict == Verdict::Undecided && checked < bytes.size()) {
      const std::uint8_t byte = bytes[checked];
      if (bytes[0] == 'b') {
        // As far as "bplist" goes.
        if (checked < kBinary.size() && byte != static_cast<std::uint8_t>(kBinary[checked])) {
          verdict = Verdict::Refused;
        } else if (++checked == kBinary.size()) {
          verdict = Verdict::Accepted;
        }
      } else if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') {
        if (++checked > kMaxLeadingSpace) verdict = Verdict::Refused;
      } else if (byte == '<' || (checked == 0 && (byte == 0xEF || byte == 0xFE || byte == 0xFF))) {
        verdict = Verdict::Accepted;
      } else {
        verdict = Verdict::Refused;
      }
    }
    return verdict != Verdict::Refused;
  });
}

// The option a failed getopt_long call was about: a long one as written, up to any "=";
// a short one as -X.
void appendOptionName(std::string& out, const std::string& word, bool isLong) {
  if (isLong) {
    out += word.substr(0, word.find('='));
  } else {
    out += '-';
    out += static_cast<char>(optopt);
  }
}

// The operand as JSON can carry it: a name that is not UTF-8 has each bad byte as U+FFFD.
std::string displayNameOf(std::string_view operand) {
  std::string name;
  foundation::appendRepairedUtf8(
      {reinterpret_cast<const std::uint8_t*>(operand.data()), operand.size()}, name);
  return name;
}

}  // namespace

int jsonMain(int argc, char** argv, OutputStream& out, OutputStream& errors) {
  if (argc < 1 || argv == nullptr) return usageError(errors, "no file operand");
  static const option kOptions[] = {
      {"indent", required_argument, nullptr, 'i'},     {"lines", no_argument, nullptr, 'l'},
      {"no-nested", no_argument, nullptr, 'N'},        {"class-chains", no_argument, nullptr, 'C'},
      {"max-output", required_argument, nullptr, 'M'}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},          {nullptr, 0, nullptr, 0},
  };
  Settings settings;
  opterr = 0;  // the messages are the program's own
  optind = 0;  // a fresh scan (GNU), for a second call in one process
  for (;;) {
    const int option = getopt_long(argc, argv, ":i:lhV", kOptions, nullptr);
    if (option == -1) break;
    const std::string word = optind > 0 && optind <= argc && argv[optind - 1] != nullptr
                                 ? argv[optind - 1]
                                 : std::string();
    const bool isLong = word.rfind("--", 0) == 0;
    switch (option) {
      case 'i': {
        const std::string_view value = optarg;
        int indent = -1;
        const auto [end, error] =
            std::from_chars(value.data(), value.data() + value.size(), indent);
        if (error != std::errc() || end != value.data() + value.size() || indent < 0 ||
            indent > kMaxJsonIndent) {
          return usageError(errors, "--indent takes a number from 0 to " +
                                        std::to_string(kMaxJsonIndent) + ", not '" +
                                        std::string(value) + "'");
        }
        settings.options.indent = indent;
        break;
      }
      case 'l':
        settings.lines = true;
        break;
      case 'N':
        settings.options.decodeNestedPropertyLists = false;
        break;
      case 'C':
        settings.options.classChains = true;
        break;
      case 'M': {
        settings.maxOutput = parseSize(optarg);
        if (!settings.maxOutput) {
          return usageError(errors,
                            "--max-output takes a size in bytes (K, M or G after it "
                            "for 1024s), not '" +
                                std::string(optarg) + "'");
        }
        break;
      }
      case 'h': {
        std::string text(kUsage);
        text += kHelp;
        return writeText(out, errors, text);
      }
      case 'V':
        return writeText(out, errors, std::string(kProgram) + " " + ARCSIFT_VERSION + "\n");
      case ':': {
        std::string problem = "option needs a value: ";
        appendOptionName(problem, word, isLong);
        return usageError(errors, problem);
      }
      default: {
        std::string problem =
            optopt != 0 && isLong ? "option takes no value: " : "unknown option: ";
        appendOptionName(problem, word, isLong);
        return usageError(errors, problem);
      }
    }
  }
  std::vector<std::string_view> operands(argv + optind, argv + argc);
  if (operands.empty()) {
    // Standard input that is not a terminal is the input, as for jq.
    if (::isatty(0) || errno == EBADF) return usageError(errors, "no file operand");
    operands.push_back("-");
  }
  if (operands.size() > 1) settings.lines = true;

  int status = kStatusSuccess;
  for (std::string_view operand : operands) {
    const std::string name(operand);
    Export result;
    if (!foundation::isValidUtf8(
            {reinterpret_cast<const std::uint8_t*>(operand.data()), operand.size()})) {
      static constexpr std::string_view kBadName = "file name is not valid UTF-8";
      report(errors, kProgram, kBadName);
      result = Export{kStatusNoInput, false};
      if (settings.lines) {
        try {
          writeErrorLine(out, displayNameOf(operand), kStatusNoInput, kBadName);
          out.flush();
        } catch (const std::system_error& error) {
          report(errors, kProgram,
                 std::string("write error: ") + std::strerror(error.code().value()));
          result = Export{kStatusIoError, true};
        }
      }
    } else {
      result = exportOne(
          name, name,
          [&] {
            return name == "-" ? readStandardInput() : foundation::dataWithContentsOfFile(name);
          },
          settings, out, errors);
    }
    status = std::max(status, result.status);
    if (result.stop) break;
  }
  return status;
}

int exportJson(std::span<const std::uint8_t> bytes, const char* name, const JsonOptions& options,
               OutputStream& out, OutputStream& errors) {
  Settings settings;
  settings.options = options;
  return exportOne(
             name, name, [&] { return foundation::dataWithBytes(bytes); }, settings, out, errors)
      .status;
}

}  // namespace arcsift
