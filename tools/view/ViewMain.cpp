/*
 * Reads the options, opens the place the page goes to, then decodes the files one after another
 * and hands each result to a PageWriter. A file that fails to decode becomes a section with its
 * message and the files after it still follow, while a failed write ends the page. Closing the
 * descriptor and renaming a temporary file come after the page's end, in that order.
 */
#include "tools/view/ViewMain.h"

#include <arcsift/arcsift.h>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tools/common/CommandLine.h"
#include "tools/view/PageWriter.h"

namespace arcsift::view {
namespace {

using tools::answerCommonOption;
using tools::report;
using tools::usageError;

constexpr std::string_view kProgram = "arcsift-view";
constexpr std::string_view kUsage = "usage: arcsift-view [OPTIONS] FILE... [-o PAGE.html]\n";
constexpr std::string_view kHelp =
    "Writes one self-contained HTML page to look through keyed archives and property\n"
    "lists in a browser: a tree to fold and unfold, search, links between shared objects\n"
    "and each row's jq path in arcsift-json's document. A FILE of - is standard input.\n"
    "\n"
    "  -o, --output=PAGE  write the page to PAGE instead of standard output\n"
    "      --title=TEXT   the page's title (default: the files' names)\n"
    "      --no-nested    leave data that holds a property list as data\n"
    "  -h, --help         this text\n"
    "  -V, --version      the version\n"
    "  --                 end of options: every later argument is a FILE\n"
    "\n"
    "See arcsift-view(1).\n";

// Collects the JSON that a Document writes. It holds only a reference, so the string must outlive
// the sink.
class StringSink : public Sink {
 public:
  explicit StringSink(std::string& text) : text_(text) {}
  void write(std::string_view text) override { text_ += text; }

 private:
  std::string& text_;
};

// What is kept of a file once its Document is gone. It is declared outside the try block that
// holds the Document, so the decoded form is released before the page's chunks are made.
struct Decoded {
  std::string json;
  bool keyed = false;
};

}  // namespace

int viewMain(int argc, char** argv) {
  if (argc < 1 || argv == nullptr) return usageError(kProgram, kUsage, "no file operand");
  static const option kOptions[] = {
      {"output", required_argument, nullptr, 'o'}, {"title", required_argument, nullptr, 't'},
      {"no-nested", no_argument, nullptr, 'N'},    {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, 'V'},      {nullptr, 0, nullptr, 0},
  };
  Options options;
  std::optional<std::string> output;
  std::optional<std::string> title;
  opterr = 0;
  // In glibc, 0 rather than 1 makes getopt_long start afresh, which a second call of viewMain
  // needs.
  optind = 0;
  for (;;) {
    // The leading colon makes a missing argument come back as ':' instead of '?'. The codes t and
    // N are not in this string, so --title and --no-nested have no short form.
    const int option = getopt_long(argc, argv, ":o:hV", kOptions, nullptr);
    if (option == -1) break;
    switch (option) {
      case 'o':
        output = optarg;
        break;
      case 't':
        title = optarg;
        break;
      case 'N':
        options.nestedPropertyLists = false;
        break;
      default:
        // Help, the version and bad options all leave here, before any file is opened.
        return answerCommonOption(kProgram, kUsage, kHelp, option, argc, argv);
    }
  }
  // getopt_long by default moves operands behind the options, so "a.plist -o p.html" leaves just
  // a.plist here.
  std::vector<std::string> operands(argv + optind, argv + argc);
  if (operands.empty()) return usageError(kProgram, kUsage, "no file operand");
  if (output && output->empty()) return usageError(kProgram, kUsage, "-o needs a file name");

  // A page file is written beside its place and renamed onto it at the end, so that a page
  // named like one of the files it shows is not emptied before that file is read. Anything
  // that is not a regular file (a terminal, /dev/null, a pipe) is written in place.
  int fd = STDOUT_FILENO;
  std::string temporary;
  if (output) {
    struct stat existing;
    // A name that does not exist yet fails stat and so takes the temporary file too.
    if (::stat(output->c_str(), &existing) == 0 && !S_ISREG(existing.st_mode)) {
      // Without O_CREAT, since the target exists. A directory also comes this way, and open
      // refuses it for writing.
      fd = ::open(output->c_str(), O_WRONLY | O_CLOEXEC);
    } else {
      // The same directory means the same file system in the usual case, which rename needs.
      temporary = *output + ".XXXXXX";
      // mkostemp replaces the X's in the string itself, so temporary then holds the real name for
      // the rename or unlink below.
      fd = ::mkostemp(temporary.data(), O_CLOEXEC);
      if (fd >= 0) {
        // The mask can only be read by setting it, so it is put back at once. mkostemp creates the
        // file for its owner alone; with a mask of 022 the page gets mode 0644, like any newly
        // created file.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
      }
    }
    if (fd < 0) {
      report(kProgram, *output + ": " + std::strerror(errno));
      return kStatusIoError;
    }
  }
  std::string pageTitle;
  // An empty --title= still counts as given and leaves the title empty. Otherwise a.plist and
  // b.plist give "a.plist, b.plist".
  if (title) {
    pageTitle = *title;
  } else {
    for (const std::string& operand : operands) {
      if (!pageTitle.empty()) pageTitle += ", ";
      pageTitle += operand;
    }
  }

  int status = kStatusSuccess;
  // PageOutput does not close the descriptor; that is done below, where the result can be checked.
  PageOutput out(fd);
  PageWriter page(out);
  try {
    page.begin(pageTitle);
    for (const std::string& operand : operands) {
      Decoded decoded;
      int fileStatus = kStatusSuccess;
      std::string message;
      try {
        options.name = operand;
        const Document document = operand == "-" ? Document::fromDescriptor(0, options)
                                                 : Document::fromFile(operand, options);
        decoded.keyed = document.isKeyedArchive();
        // The document is usually about as large as the file: one allocation, not a
        // doubling series of copies.
        std::error_code unknown;
        // The size is only a hint. If it cannot be found, or is 4 GiB or more, nothing is reserved
        // and the string grows as it is written.
        const auto fileSize = std::filesystem::file_size(operand, unknown);
        if (!unknown && fileSize < (std::uint64_t{1} << 32)) decoded.json.reserve(fileSize);
        StringSink sink(decoded.json);
        document.writeJson(sink);
      } catch (const Error& error) {
        fileStatus = error.status();
        message = error.message();
      } catch (const std::bad_alloc&) {
        fileStatus = kStatusUnhandledException;
        message = operand + ": out of memory";
      }
      if (fileStatus != kStatusSuccess) {
        // A failure midway can leave part of the JSON behind. Swapping with an empty string gives
        // its memory back, which clear() need not do.
        std::string().swap(decoded.json);
        report(kProgram, message);
        page.addFailure(operand, fileStatus, message);
      } else {
        // Only a lack of memory is caught here. An Error, which a failed write throws, goes on to
        // the outer handler, and no further files are read.
        try {
          page.addDocument(operand, decoded.json, decoded.keyed);
        } catch (const std::bad_alloc&) {
          fileStatus = kStatusUnhandledException;
          message = operand + ": out of memory";
          report(kProgram, message);
          page.addFailure(operand, fileStatus, message);
        }
      }
      // The highest status so far is kept, so a later file with a lower one does not hide it.
      status = std::max(status, fileStatus);
    }
    page.end();
  } catch (const Error& error) {
    report(kProgram, error.message());
    status = kStatusIoError;
  }
  // Standard output is left open, as it was not opened here. close can report a write error that
  // the earlier writes did not.
  if (output && ::close(fd) != 0 && status != kStatusIoError) {
    report(kProgram, std::string("write error: ") + std::strerror(errno));
    status = kStatusIoError;
  }
  // Empty when the page went to standard output or was written in place, so there is nothing to
  // rename. Coming after close, a failed close leaves an existing page as it was.
  if (!temporary.empty()) {
    if (status == kStatusIoError) {
      ::unlink(temporary.c_str());
    } else if (::rename(temporary.c_str(), output->c_str()) != 0) {
      report(kProgram, *output + ": " + std::strerror(errno));
      ::unlink(temporary.c_str());
      status = kStatusIoError;
    }
  }
  return status;
}

}  // namespace arcsift::view
