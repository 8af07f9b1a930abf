// The public API's Document (and Error, the version, the kinds) over the one-pass decode, the
// printer and the JSON writer. Every failure goes through the programs' one error mapping
// (decodeThenWrite), and everything that decodes or writes runs within a stack budget on the
// calling thread (callOnDecodeStack). Value, the handle onto one decoded value, is in
// Value.cpp; DocumentState.h is what the two share.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "arcsift/DecodeStack.h"
#include "arcsift/DelvixMain.h"
#include "arcsift/DelvixPrinting.h"
#include "arcsift/Morphic.h"
#include "arcsift/arcsift.h"
#include "foundation/archive/ArchiveBytes.h"
#include "foundation/io/OutputStream.h"
#include "foundation/runtime/BlockPool.h"
#include "foundation/runtime/Collections.h"
#include "foundation/runtime/Interruption.h"
#include "foundation/runtime/PlatformClasses.h"
#include "foundation/runtime/Text.h"
#include "foundation/runtime/Values.h"
#include "json/JsonText.h"
#include "json/JsonWriter.h"
#include "library/DocumentState.h"
#include "model/PlainPropertyList.h"

#ifndef ARCSIFT_VERSION
#error "ARCSIFT_VERSION must name the project's version"
#endif
// Checked at compile time, so a build whose public header and project disagree on the major
// version stops here.
static_assert(ARCSIFT_VERSION_MAJOR == ARCSIFT_PROJECT_MAJOR,
              "the header's major version is the project's");

namespace arcsift {

using foundation::NSObject;
using foundation::ObjectFamily;

namespace {

constexpr std::string_view kNotPropertyList = "not a property list";

// Maps the internal failure to the public kind. `none` and `unhandledException` share the fallback
// return, as does a value outside the enumerators. A new failure needs a case here, and its kind
// needs a matching status in statusOf, because fail compares the two.
ErrorKind kindOf(Failure failure) {
  switch (failure) {
    case Failure::outOfMemory:
      return ErrorKind::outOfMemory;
    case Failure::notPropertyList:
      return ErrorKind::notPropertyList;
    case Failure::damaged:
      return ErrorKind::damaged;
    case Failure::unreadable:
      return ErrorKind::unreadable;
    case Failure::changedWhileRead:
      return ErrorKind::changedWhileRead;
    case Failure::writeFailed:
      return ErrorKind::writeFailed;
    case Failure::outputTooLarge:
      return ErrorKind::outputTooLarge;
    case Failure::none:
    case Failure::unhandledException:
      break;
  }
  return ErrorKind::unhandledException;
}

[[noreturn]] void fail(const FileOutcome& outcome) {
  // utf8ForWriting may return a view into `scratch`, so it is declared first and outlives the copy
  // into the Error's message.
  std::string scratch;
  const Error error(kindOf(outcome.failure),
                    std::string(foundation::utf8ForWriting(outcome.message, scratch)));
  // The kind decides the status: it must be the one the program gave.
  if (error.status() != outcome.status) {
    // A mismatch is turned into the generic kind, with the original message kept after the prefix.
    // For example, a `damaged` outcome that carries a status other than kStatusDataError ends up
    // here.
    throw Error(ErrorKind::unhandledException, "unhandled exception: " + error.message());
  }
  throw error;
}

// The outcome is turned into an exception only here, after runForCaller has returned, so callers
// keep `outcome` outside the lambda that fills it.
void check(const FileOutcome& outcome) {
  if (outcome.status != kStatusSuccess) fail(outcome);
}

// What the programs say of a descriptor they cannot write to: nothing goes to a negative one.
void checkDescriptor(int fd) {
  if (fd < 0) throw Error(ErrorKind::writeFailed, foundation::writeErrorMessage(EBADF));
}

// Whether the bytes read so far from a descriptor may still begin a property list: "bplist"
// as far as it goes, or a byte order mark or '<' after at most kMaxLeadingSpace bytes of XML
// white space. Reading ends at the first byte that decides against it.
class PropertyListStart {
 public:
  // `bytes` must be everything read so far, from the first byte, not just the newest piece:
  // `checked_` indexes into it and carries over between calls. "bpl" leaves checked_ at 3 and
  // undecided. If the next call passes "bplx", only 'x' is examined, against 'i', and the verdict
  // is refused.
  bool acceptsMore(std::span<const std::uint8_t> bytes) {
    static constexpr std::string_view kBinary = "bplist";
    while (verdict_ == Verdict::undecided && checked_ < bytes.size()) {
      const std::uint8_t byte = bytes[checked_];
      // The very first byte picks the branch for good: a 'b' that follows white space is not a
      // binary start and falls to the last branch, which refuses it.
      if (bytes[0] == 'b') {
        if (checked_ < kBinary.size() && byte != static_cast<std::uint8_t>(kBinary[checked_])) {
          verdict_ = Verdict::refused;
        } else if (++checked_ == kBinary.size()) {
          verdict_ = Verdict::accepted;
        }
      } else if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') {
        // Exactly 2^20 bytes of white space still leave the verdict open; one more refuses.
        // Without the limit, an endless run of spaces would be read for ever.
        if (++checked_ > kMaxLeadingSpace) verdict_ = Verdict::refused;
      } else if (byte == '<' || (checked_ == 0 && (byte == 0xEF || byte == 0xFE || byte == 0xFF))) {
        verdict_ = Verdict::accepted;
      } else {
        verdict_ = Verdict::refused;
      }
    }
    // Undecided counts as acceptable, since a short read proves nothing. Once a verdict is reached
    // the loop no longer runs, so later calls cost the same however much has been read.
    return verdict_ != Verdict::refused;
  }

 private:
  static constexpr std::size_t kMaxLeadingSpace = std::size_t{1} << 20;
  enum class Verdict { undecided, accepted, refused };
  Verdict verdict_ = Verdict::undecided;
  std::size_t checked_ = 0;
};

// The name as JSON Lines give it: each byte that is not UTF-8 as U+FFFD.
std::string displayNameOf(std::string_view file) {
  std::string name;
  foundation::appendRepairedUtf8({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()},
                                 name);
  return name;
}

// Whether the state's bytes, a mapped file, lost pages to a truncation since they were mapped.
std::function<bool()> changedCheck(const DocumentState& state) {
  // The returned function keeps a reference, so the state must outlive it. Before the bytes have
  // been read the pointer is null and the answer is false.
  return [&state] { return state.bytes != nullptr && state.bytes->changedWhileRead(); };
}

// Builds the state shared by the three factory functions, which differ only in `read`. The state
// is on the heap from the start, so the reference held by changedCheck stays valid while the
// unique_ptr owns it. If anything throws, the half-filled state is freed with it.
std::unique_ptr<DocumentState> decode(
    std::string name, const Options& options,
    const std::function<std::shared_ptr<const foundation::ArchiveBytes>()>& read) {
  auto state = std::make_unique<DocumentState>();
  state->name = std::move(name);
  state->options = options;
  FileOutcome outcome;
  runForCaller(state->options, [&] {
    outcome = decodeThenWrite(
        state->name, kNotPropertyList,
        [&] {
          // The bytes are stored before decoding starts, so that the changed-file check can
          // consult them if the decode fails.
          state->bytes = read();
          state->list =
              std::make_unique<DecodedPropertyList>(DecodedPropertyList::decode(state->bytes));
        },
        [] {}, changedCheck(*state));
  });
  check(outcome);
  return state;
}

// Runs `write` over `out` as the programs do, then flushes it. `afterFailure`, when given, is
// what a failure while writing leaves in `out` before it is thrown (the tree drops what is
// still buffered; a JSON line is ended).
void writeThrough(const DocumentState& state, foundation::OutputStream& out,
                  const std::function<void()>& write,
                  const std::function<void(const FileOutcome&)>& afterFailure = {}) {
  // Decoding is already done, so the decode step is empty and the work sits in the write step. The
  // flush belongs to that step too: an error that shows only when the buffer is emptied is then
  // mapped like the others.
  FileOutcome outcome;
  runForCaller(state.options, [&] {
    outcome = decodeThenWrite(
        state.name, kNotPropertyList, [] {},
        [&] {
          write();
          out.flush();
        },
        changedCheck(state));
  });
  // Runs after the outcome is known but before check throws, so the handler can still use the
  // stream. An exception that leaves runForCaller itself skips this line.
  if (outcome.duringWrite && afterFailure) afterFailure(outcome);
  check(outcome);
}

// Runs `print` over a stream into `sink`. After a failure nothing more goes to the sink, not
// even what the stream still buffers.
template <typename Print>
void toSink(Sink& sink, Print print) {
  // The stream is declared outside the try block so that the handler can still discard its buffer
  // before the stream is destroyed.
  foundation::OutputStream out(
      [&sink](std::string_view text) { foundation::callCaller([&] { sink.write(text); }); });
  try {
    print(out);
  } catch (...) {
    out.discard();
    throw;
  }
}

// A bad indent is a mistake in the call, not in the input, so it throws std::invalid_argument
// instead of an Error. Both ends of the range are allowed, and 0 selects the one-line form.
JsonOptions jsonOptions(const DocumentState& state, int indent) {
  if (indent < 0 || indent > kMaxJsonIndent) {
    throw std::invalid_argument("arcsift: a JSON indent is 0 to " + std::to_string(kMaxJsonIndent) +
                                ", not " + std::to_string(indent));
  }
  JsonOptions options;
  options.indent = indent;
  options.decodeNestedPropertyLists = state.options.nestedPropertyLists;
  options.classChains = state.options.classChains;
  return options;
}

void printTree(const DocumentState& state, foundation::OutputStream& out) {
  if (!state.list->isKeyedArchive()) {
    // What arcsift says of this input: the cracker's own verdict on the same bytes.
    FileOutcome outcome;
    // printTreeOfData starts again from the raw bytes and reports its own outcome, so writeThrough
    // is not wrapped around it.
    runForCaller(state.options, [&] {
      outcome = printTreeOfData(state.bytes, state.name, out, ClassLookup::onePassWithOwnClasses);
    });
    return check(outcome);
  }
  const auto& roots = state.list->archive().roots;
  // Only the first top-level value is printed. An archive with no roots hands logYourself a null
  // pointer.
  const NSObject* root = roots.empty() ? nullptr : roots.front().second;
  writeThrough(
      state, out, [&] { logYourself(root, out); },
      [&](const FileOutcome& outcome) {
        // Only this status drops the buffered text here. After other failures it stays in the
        // stream, though toSink discards it as well when the output is a sink.
        if (outcome.status == kStatusUnhandledException) out.discard();
      });
}

// Refuses, before anything is written, a document larger than the options' bound (as
// arcsift-json bounds it: without the line feed).
void checkJsonSize(const DocumentState& state, const JsonOptions& options) {
  const std::uint64_t bound = state.options.maxOutput
                                  ? *state.options.maxOutput
                                  : defaultMaxJsonOutput(state.list->byteCount());
  // A bound of 0 means no limit, so the sizing walk is skipped altogether.
  if (bound == 0) return;
  std::uint64_t size = 0;
  FileOutcome outcome;
  runForCaller(state.options, [&] {
    // Sizing goes in the decode step and the write step is empty, since no output has been
    // produced at this point.
    outcome = decodeThenWrite(
        state.name, kNotPropertyList,
        [&] {
          std::optional<std::uint64_t> most = jsonSizeBound(*state.list, options, bound);
          // The cheap upper bound settles the matter when it fits; otherwise the exact size is
          // measured. With a bound of 1000, an estimate of 800 passes at once, while 1200 or no
          // estimate leads to jsonSize, which may still find 900. A refusal therefore reports the
          // exact size, never the estimate.
          size = most && *most <= bound ? *most : jsonSize(*state.list, options);
        },
        [] {}, changedCheck(state));
  });
  check(outcome);
  if (size > bound) {
    throw Error(ErrorKind::outputTooLarge, jsonTooLargeMessage(state.name, size, bound));
  }
}

void printJson(const DocumentState& state, foundation::OutputStream& out, int indent) {
  const JsonOptions options = jsonOptions(state, indent);
  // Has to come before writeThrough: once part of the document has gone out, a refusal could not
  // take it back.
  checkJsonSize(state, options);
  writeThrough(state, out, [&] {
    writeJson(*state.list, out, options);
    out.put('\n');
  });
}

void printJsonLine(const DocumentState& state, foundation::OutputStream& out,
                   std::string_view file) {
  const JsonOptions options = jsonOptions(state, 0);
  checkJsonSize(state, options);
  // Records that the closing brace and line feed were handed to the stream, so that a failure
  // noticed later, such as a file found changed, does not add a second line feed.
  bool ended = false;
  writeThrough(
      state, out,
      [&] {
        out.write("{\"file\":");
        writeJsonString(out, displayNameOf(file));
        out.write(",\"value\":");
        writeJson(*state.list, out, options);
        out.write("}\n");
        ended = true;
      },
      [&](const FileOutcome& outcome) {
        // If writing itself failed, another write would be pointless.
        if (outcome.failure == Failure::writeFailed || ended) return;
        // The line as far as it went, ended: the record after it tells what failed.
        try {
          out.put('\n');
          // Flushed at once because the failure is thrown next, and toSink then discards whatever
          // is still buffered, which would lose the partial line and its line feed.
          out.flush();
        } catch (const std::system_error& error) {
          // This replaces the failure being handled: when the line cannot even be ended, the
          // caller hears of the write error.
          throw Error(ErrorKind::writeFailed, foundation::writeErrorMessage(error.code().value()));
        }
      });
}

}  // namespace

[[noreturn]] void wrongKind(const char* accessor, Kind kind) {
  throw std::logic_error(std::string("arcsift::Value::") + accessor + " on a value of kind " +
                         kindName(kind));
}

[[noreturn]] void outOfRange(const char* accessor, std::size_t index, std::size_t count) {
  throw std::out_of_range(std::string("arcsift::Value::") + accessor + "(" + std::to_string(index) +
                          ") of " + std::to_string(count));
}

// Runs `work` on the decode stack under the options' interruption check. What the caller's
// own code threw there (the check, a sink) comes back as it was thrown.
void runForCaller(const Options& options, const std::function<void()>& work) {
  try {
    callOnDecodeStack([&] {
      // The scope lives only as long as `work`, so the caller's check is installed for this run
      // and not for later ones.
      foundation::InterruptionScope scope(options.interruptionCheck);
      work();
    });
  } catch (const foundation::CallerFailure& failure) {
    // Rethrows the stored exception, so the caller can catch its own type and not the internal
    // wrapper.
    std::rethrow_exception(failure.thrown);
  }
}

// ---- Error, version, kinds ----

Error::Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

// Several kinds share a status, so a status cannot be turned back into a kind: running out of
// memory and a document over the size bound both give kStatusUnhandledException. fail relies on
// this table agreeing with the statuses in the outcomes.
int statusOf(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::notPropertyList:
    case ErrorKind::damaged:
      return kStatusDataError;
    case ErrorKind::unreadable:
    case ErrorKind::changedWhileRead:
      return kStatusNoInput;
    case ErrorKind::writeFailed:
      return kStatusIoError;
    case ErrorKind::outOfMemory:
    case ErrorKind::unhandledException:
    case ErrorKind::outputTooLarge:
      break;
  }
  return kStatusUnhandledException;
}

// The names match the enumerators' spelling. A value outside the enumerators gets the same name as
// unhandledException.
const char* errorKindName(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::outOfMemory:
      return "outOfMemory";
    case ErrorKind::notPropertyList:
      return "notPropertyList";
    case ErrorKind::damaged:
      return "damaged";
    case ErrorKind::unreadable:
      return "unreadable";
    case ErrorKind::changedWhileRead:
      return "changedWhileRead";
    case ErrorKind::writeFailed:
      return "writeFailed";
    case ErrorKind::outputTooLarge:
      return "outputTooLarge";
    case ErrorKind::unhandledException:
      break;
  }
  return "unhandledException";
}

CivilDate civilDateOfDays(std::int64_t days) {
  // Half the range of a 64-bit integer on either side. Both limits are accepted; 2^62 + 1 throws.
  constexpr std::int64_t kLimit = std::int64_t{1} << 62;
  if (days > kLimit || days < -kLimit) {
    throw std::out_of_range("arcsift::civilDateOfDays(" + std::to_string(days) + ")");
  }
  const foundation::CivilDate date = foundation::civilDateOfDays(days);
  return CivilDate{date.year, date.month, date.day};
}

std::optional<std::string> dateText(double seconds) {
  DateText buffer;
  // The view may point into the local buffer, so it is copied into a string before returning.
  // Empty text means that the date has no text form, and becomes nullopt.
  const std::string_view text = arcsift::dateText(seconds, buffer);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

const char* version() {
  return ARCSIFT_VERSION;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new kind here. A value outside the enumerators yields "other".
const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::nil:
      return "nil";
    case Kind::null:
      return "null";
    case Kind::boolean:
      return "boolean";
    case Kind::integer:
      return "integer";
    case Kind::real:
      return "real";
    case Kind::string:
      return "string";
    case Kind::data:
      return "data";
    case Kind::date:
      return "date";
    case Kind::uuid:
      return "uuid";
    case Kind::url:
      return "url";
    case Kind::array:
      return "array";
    case Kind::dictionary:
      return "dictionary";
    case Kind::set:
      return "set";
    case Kind::orderedSet:
      return "orderedSet";
    case Kind::object:
      return "object";
    case Kind::uid:
      return "uid";
    case Kind::classObject:
      return "classObject";
    case Kind::other:
      return "other";
  }
  return "other";
}

// ---- Document ----

Document::Document(std::shared_ptr<DocumentState> state) : state_(std::move(state)) {}
// Moving leaves the source with a null state_, which state() refuses and the destructor accepts.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() {
  // A large document's memory goes back to the system with it, not only to the heap.
  constexpr std::size_t kLarge = std::size_t{1} << 20;
  // The size is taken before the reset, since the bytes may be gone after it. Smaller documents,
  // under 1 MiB, skip the call that returns heap memory.
  const bool large =
      state_ != nullptr && state_->bytes != nullptr && state_->bytes->bytes().size() >= kLarge;
  // Drops only this Document's share; the state is freed here if no one else still holds it.
  state_.reset();
  if (large) foundation::returnFreeHeapMemory();
}

// The accessors go through here, so using a moved-from Document throws std::logic_error instead of
// dereferencing null.
const DocumentState& Document::state() const {
  if (state_ == nullptr) throw std::logic_error("arcsift::Document used after it was moved from");
  return *state_;
}

Document Document::fromFile(const std::string& path, const Options& options) {
  // The path is vetted before any state is built, and a refusal becomes an Error the same way as a
  // failed decode.
  if (std::optional<FileOutcome> refused = refusedPath(path)) fail(*refused);
  return Document(decode(path, options, [&] {
    return foundation::dataWithContentsOfFile(path, options.mapLargeFiles
                                                        ? foundation::FileAccess::mapLargeFiles
                                                        : foundation::FileAccess::readOnly);
  }));
}

Document Document::fromBytes(std::span<const std::uint8_t> bytes, const Options& options) {
  return Document(decode(options.name, options, [&] { return foundation::dataWithBytes(bytes); }));
}

Document Document::fromDescriptor(int fd, const Options& options) {
  return Document(decode(options.name, options, [&] {
    // Lives outside the callback because its position must persist from one read to the next.
    // Input that starts with "hello" is turned down at its first byte, without waiting for the end
    // of the stream.
    PropertyListStart start;
    return foundation::dataWithContentsOfDescriptor(
        fd, options.name,
        [&start](std::span<const std::uint8_t> bytes) { return start.acceptsMore(bytes); });
  }));
}

bool Document::isKeyedArchive() const {
  return state().list->isKeyedArchive();
}

std::size_t Document::topCount() const {
  return state().list->archive().roots.size();
}

std::string_view Document::topKey(std::size_t index) const {
  const auto& roots = state().list->archive().roots;
  // Valid indexes run from 0 to size - 1. With two roots, index 2 throws
  // "arcsift::Value::topKey(2) of 2".
  if (index >= roots.size()) outOfRange("topKey", index, roots.size());
  // The cast is unchecked and relies on the first half of each root pair being a string.
  return static_cast<const foundation::NSString*>(roots[index].first)->text();
}

Value Document::topValue(std::size_t index) const {
  const auto& roots = state().list->archive().roots;
  if (index >= roots.size()) outOfRange("topValue", index, roots.size());
  return state().wrap(roots[index].second);
}

Value Document::root() const {
  return state().wrap(state().list->value());
}

std::size_t Document::objectCount() const {
  // A plain property list reports 0, and the unarchiver is consulted only for a keyed archive.
  if (!state().list->isKeyedArchive()) return 0;
  return static_cast<std::size_t>(state().list->archive().unarchiver->objectCount());
}

std::string Document::tree() const {
  std::string text;
  {
    // The stream writes into `text`, so the inner block ends its life before `text` is returned.
    foundation::OutputStream out(text);
    printTree(state(), out);
  }
  return text;
}

void Document::writeTree(Sink& sink) const {
  toSink(sink, [&](foundation::OutputStream& out) { printTree(state(), out); });
}

void Document::writeTree(int fd) const {
  // Fetched first so that a moved-from Document is reported before a bad descriptor.
  const DocumentState& live = state();
  checkDescriptor(fd);
  foundation::OutputStream out(fd);
  printTree(live, out);
}

std::string Document::json(int indent) const {
  std::string text;
  {
    foundation::OutputStream out(text);
    printJson(state(), out, indent);
  }
  return text;
}

void Document::writeJson(Sink& sink, int indent) const {
  toSink(sink, [&](foundation::OutputStream& out) { printJson(state(), out, indent); });
}

void Document::writeJson(int fd, int indent) const {
  const DocumentState& live = state();
  jsonOptions(live, indent);  // a wrong indent is reported before a wrong descriptor
  checkDescriptor(fd);
  foundation::OutputStream out(fd);
  printJson(live, out, indent);
}

void Document::writeJsonLine(Sink& sink, std::string_view file) const {
  toSink(sink, [&](foundation::OutputStream& out) { printJsonLine(state(), out, file); });
}

const std::string& Document::name() const {
  return state().name;
}

// Gives the record for an input that failed, such as
// {"file":"a","error":{"status":N,"message":"..."}}, in the same one-line form as writeJsonLine,
// so both can go to one sink.
void writeJsonErrorLine(Sink& sink, std::string_view file, const Error& error) {
  toSink(sink, [&](foundation::OutputStream& out) {
    out.write("{\"file\":");
    writeJsonString(out, displayNameOf(file));
    out.write(",\"error\":{\"status\":");
    out.write(std::to_string(error.status()));
    out.write(",\"message\":");
    writeJsonString(out, error.message());
    out.write("}}\n");
    // No writeThrough is involved here to flush, so it is done explicitly, while toSink's handler
    // can still deal with a failure.
    out.flush();
  });
}

void DescriptorSink::write(std::string_view text) {
  // writeAll gives 0 on success and an error number otherwise. A negative descriptor takes EBADF
  // without attempting a write, giving the same message as checkDescriptor.
  const int error = fd_ < 0 ? EBADF : foundation::writeAll(fd_, text);
  if (error != 0) throw Error(ErrorKind::writeFailed, foundation::writeErrorMessage(error));
}

// ---- arcsift's own path ----

namespace {

// Prints straight from the path without building a Document. The file is opened with
// FileAccess::readOnly, and of the options only the interruption check is used here.
void printTreeOf(const std::string& path, foundation::OutputStream& out, const Options& options) {
  FileOutcome outcome;
  runForCaller(options, [&] {
    outcome = printTreeOfFile(path, out, ClassLookup::onePassWithOwnClasses,
                              foundation::FileAccess::readOnly);
  });
  check(outcome);
}

}  // namespace

std::string treeOfFile(const std::string& path, const Options& options) {
  std::string text;
  {
    foundation::OutputStream out(text);
    printTreeOf(path, out, options);
  }
  return text;
}

std::string treeOfBytes(std::span<const std::uint8_t> bytes, const Options& options) {
  std::string text;
  {
    foundation::OutputStream out(text);
    FileOutcome outcome;
    // The bytes are wrapped inside the lambda, so that step too runs on the decode stack and under
    // the interruption check.
    runForCaller(options, [&] {
      outcome = printTreeOfData(foundation::dataWithBytes(bytes), options.name, out,
                                ClassLookup::onePassWithOwnClasses);
    });
    check(outcome);
  }
  return text;
}

// Everything but the name keeps its default, including the interruption check.
std::string treeOfBytes(std::span<const std::uint8_t> bytes, std::string_view name) {
  Options options;
  options.name = std::string(name);
  return treeOfBytes(bytes, options);
}

void writeTreeOfBytes(std::span<const std::uint8_t> bytes, Sink& sink, const Options& options) {
  toSink(sink, [&](foundation::OutputStream& out) {
    FileOutcome outcome;
    runForCaller(options, [&] {
      outcome = printTreeOfData(foundation::dataWithBytes(bytes), options.name, out,
                                ClassLookup::onePassWithOwnClasses);
    });
    check(outcome);
  });
}

void writeTreeOfFile(const std::string& path, Sink& sink, const Options& options) {
  toSink(sink, [&](foundation::OutputStream& out) { printTreeOf(path, out, options); });
}

void writeTreeOfFile(const std::string& path, int fd, const Options& options) {
  // Tested before the file is touched, so a bad descriptor is reported even when the path is bad
  // as well.
  checkDescriptor(fd);
  foundation::OutputStream out(fd);
  printTreeOf(path, out, options);
}

}  // namespace arcsift
