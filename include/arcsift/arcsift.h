// libarcsift: decodes macOS keyed archives (binary `bplist00` or XML property lists) without
// their classes, and plain property lists, for C++ programs and language bindings.
//
// A `Document` owns everything one input decodes to: the input's bytes, the decoded objects
// and the placeholder classes. A keyed archive is decoded in one pass: the platform's
// decodable classes (strings, data, dates, null, URLs, UUIDs, arrays, dictionaries, sets,
// ordered sets) decode as themselves, and every other class name becomes a placeholder class
// of the Document's own (an object of kind `object` with its class name, its encoded keys
// and their values), so no class mapping is needed and no Document changes what another
// decodes. A `Value` is a cheap handle onto one decoded value, valid while its Document
// lives (moving the Document keeps its Values valid). The text forms are the programs' own:
// `tree()` is what `arcsift FILE` prints, `json()` what `arcsift-json FILE` writes.
//
// Failures are `arcsift::Error`, with the programs' exit status, message and a kind for
// callers to branch on; memory running out while decoding or writing may also surface as
// std::bad_alloc. Decoding runs on the calling thread; an archive that nests deeper than the
// calling thread's stack holds is decoded again from the start on a thread of the library's
// own with a deep stack, so callers on small stacks are safe.
// Threads: different Documents may be decoded, walked and written on different threads at
// once; one Document and its Values are used by one thread at a time. The library installs
// no signal handler and maps no file unless asked (Options::mapLargeFiles): it reads files,
// and reports one that changed while it was read (docs/library.md, "In a host").
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a shared libarcsift exports: the declarations marked so, and none of its internals.
#if defined(__GNUC__)
#define ARCSIFT_API __attribute__((visibility("default")))
#else
#define ARCSIFT_API
#endif

namespace arcsift {

// The library's version, the project's: "MAJOR.MINOR.PATCH". The major number changes with
// the interface.
#define ARCSIFT_VERSION_MAJOR 3
ARCSIFT_API const char* version();

// The exit statuses of the programs, which Error::status() answers.
enum Status : int {
  kStatusSuccess = 0,
  kStatusUnhandledException = 1,  // decoding raised an exception, or memory ran out
  kStatusUsage = 64,              // the programs' command line only
  kStatusDataError = 65,          // not a property list (or keyed archive), or a damaged one
  kStatusNoInput = 66,            // the file cannot be read, its name is not valid UTF-8, or
                                  // it changed while it was being read
  kStatusIoError = 74,            // the output cannot be written
};

// What failed: one kind per cause the programs report, each with its status and message.
enum class ErrorKind : std::uint8_t {
  outOfMemory,         // 1 "NAME: out of memory"
  notPropertyList,     // 65 "NAME: not a property list: WHAT": neither form opens the bytes;
                       // for the tree forms "NAME: not a keyed archive: WHAT", also when
                       // the top level is no keyed archive
  damaged,             // 65 the same words, for damage found in a list that opened
  unreadable,          // 66 "PATH: REASON" (missing, unreadable, a directory), or
                       // "file name is not valid UTF-8"
  changedWhileRead,    // 66 "PATH: the file changed while it was being read"
  writeFailed,         // 74 "write error: REASON"
  unhandledException,  // 1 "unhandled exception: REASON"
  outputTooLarge,      // 1 "NAME: the JSON would take N bytes, more than --max-output (M)"
};

// The status the programs exit with for a kind.
ARCSIFT_API int statusOf(ErrorKind kind) noexcept;
// The kind's name as written above ("outOfMemory", "changedWhileRead", ...).
ARCSIFT_API const char* errorKindName(ErrorKind kind) noexcept;

// A failure, as the programs report it. `message()` is exactly what they write to standard
// error after "arcsift: " (or "arcsift-json: "), without the line feed: for instance
// "PATH: not a keyed archive: WHAT", "PATH: not a property list: WHAT", "PATH: No such
// file or directory", "unhandled exception: REASON", "PATH: out of memory",
// "write error: REASON". PATH is the path given, or the name given with bytes. The message
// is UTF-8: text from the input that is not (a lone surrogate) shows as U+FFFD. Branch on
// `kind()`, never on the message's words.
class ARCSIFT_API Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string message);
  ErrorKind kind() const noexcept { return kind_; }
  int status() const noexcept { return statusOf(kind_); }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ErrorKind kind_;
  std::string message_;
};

// Where written text goes, for outputs too large to hold: `write` receives the text in
// order, in pieces of up to 64 KiB. An exception it throws (std::system_error and
// std::bad_alloc included) ends the writing and reaches the caller unchanged.
class ARCSIFT_API Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view text) = 0;
};

// A Sink onto a file descriptor, as the programs write standard output: each piece written
// whole (a partial or interrupted write is carried on), a failure thrown as Error 74
// "write error: REASON" (a negative descriptor's reason is "Bad file descriptor"). It keeps
// no buffer of its own (the library's calls hand it pieces of up to 64 KiB) and never
// closes the descriptor.
class ARCSIFT_API DescriptorSink : public Sink {
 public:
  explicit DescriptorSink(int fd) : fd_(fd) {}
  void write(std::string_view text) override;

 private:
  int fd_;
};

// The largest indent that the JSON forms take (spaces per level; 0 is compact).
inline constexpr int kMaxJsonIndent = 16;

struct Options {
  // The name that messages give bytes decoded by fromBytes (a file's is its path).
  std::string name = "<bytes>";
  // Data that holds a property list is decoded by Value::nested() and written by json()
  // with "$plist", as arcsift-json does without --no-nested.
  bool nestedPropertyLists = true;
  // The largest JSON document that json() and writeJson() write, in bytes; a larger one is
  // refused before anything of it is written (Error 1 "NAME: the JSON would take N bytes,
  // more than --max-output (M)"). Nothing: 64 times the input's size plus 64 MiB, as
  // arcsift-json's default; 0: no bound.
  std::optional<std::uint64_t> maxOutput;
  // Called at intervals (every 20 ms of work at most) while a call decodes or writes for
  // this input: fromFile, fromBytes, the Document's tree and json forms, and the tree forms
  // that take Options; on the thread that runs the work, which may be a thread of the
  // library's own while the caller waits. To stop the work (a Ctrl-C the host has seen),
  // it throws: the exception reaches the caller unchanged. Empty: never called.
  std::function<void()> interruptionCheck;
  // How fromFile gets a file of 4 MiB or more. Read (false, the default): a file that
  // changes under the read is Error changedWhileRead, and no signal can come of it. Mapped
  // (true), as the programs do, which own their process: no copy of the file, but the first
  // file mapped installs a SIGBUS handler for the process, which answers faults in those
  // mappings only (the pages that a truncation took read as zeros, and the call reading
  // them ends as changedWhileRead, after what it wrote) and passes every other fault to the
  // handler installed before it. Only a program that owns its signal handling should map.
  bool mapLargeFiles = false;
  // Placeholders in the JSON forms also get "$classes": their class chain (Value::classChain),
  // as arcsift-json writes with --class-chains.
  bool classChains = false;
};

// Dates as the library writes them, for callers that make date values of their own.
// The proleptic Gregorian calendar date of `days` days after 1970-01-01 (day 0), for
// `days` within plus or minus 2^62; others throw std::out_of_range.
struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};
ARCSIFT_API CivilDate civilDateOfDays(std::int64_t days);
// The text that the JSON forms give a date of `seconds` since 2001-01-01 00:00:00 UTC:
// "YYYY-MM-DDTHH:MM:SS[.F]Z" for years 1 to 9999, F the fewest digits that read back to the
// same seconds; nothing for every other time (the JSON writes those as a number).
ARCSIFT_API std::optional<std::string> dateText(double seconds);

// The kinds of decoded values: those the JSON writer tells apart (docs/json.md).
enum class Kind : std::uint8_t {
  nil,   // a value that decoded to nothing (also a placeholder's or collection's "nil")
  null,  // NSNull
  boolean,
  integer,  // signed or unsigned 64-bit: see Value::isUnsigned
  real,
  string,
  data,
  date,
  uuid,
  url,
  array,
  dictionary,  // keys of any kind, in stored order
  set,
  orderedSet,
  object,       // a placeholder: an instance of a class the process lacks
  uid,          // a UID of a plain property list (keyed archives resolve theirs)
  classObject,  // a class object (a placeholder used as a dictionary key is stored as one)
  other,        // any other object (none that decoding makes today)
};

// The kind's name as written above ("nil", "orderedSet", "classObject", ...).
ARCSIFT_API const char* kindName(Kind kind);

class Document;
struct DocumentState;
struct Child;

// One decoded value of a Document. Accessors for another kind than the value's throw
// std::logic_error, as do indices out of range; a default-constructed Value is nil.
class ARCSIFT_API Value {
 public:
  Value() = default;

  Kind kind() const;
  bool isNil() const { return kind() == Kind::nil; }

  // boolean
  bool boolean() const;
  // integer: stored as unsigned (binary lists' 128-bit form, values above INT64_MAX) or
  // signed. int64() and uint64() answer the stored bits as that type.
  bool isUnsigned() const;
  std::int64_t int64() const;
  std::uint64_t uint64() const;
  // real
  double real() const;
  // string: the text as stored, WTF-8. That is UTF-8, except that an unpaired UTF-16
  // surrogate keeps its own 3-byte sequence (ED A0..BF 80..BF), so no code unit is lost;
  // callers that need strict UTF-8 replace each such sequence. May hold U+0000. The view
  // lives as long as the Document.
  std::string_view string() const;
  // data: the bytes, living as long as the Document.
  std::span<const std::uint8_t> bytes() const;
  // date: seconds since 2001-01-01 00:00:00 UTC (may be negative, infinite or NaN).
  double date() const;
  // uuid: its 16 bytes, in stored order.
  std::span<const std::uint8_t, 16> uuid() const;
  // url: the relative string (a string Value, or nil) and the base (a url Value, or nil).
  Value relative() const;
  Value base() const;
  // uid: the UID's number.
  std::uint64_t uid() const;

  // array, set, orderedSet: elements; dictionary, object (placeholder): entries. count()
  // is 0 for every other kind.
  std::size_t count() const;
  Value element(std::size_t index) const;  // array, set, orderedSet
  Value key(std::size_t index) const;      // dictionary (any kind) and object (a string)
  Value value(std::size_t index) const;    // dictionary and object

  // A container's children at once, each with its kind: an array's, set's or orderedSet's
  // elements in order; a dictionary's or object's (placeholder's) keys and values in order,
  // key 0, value 0, key 1, value 1, .... Writes the first min(out.size(), total) of them
  // to `out` and answers the total (count() for elements, 2 * count() for entries), so a
  // caller may size `out` from a first call with an empty span. Each child is as element(),
  // key() or value() answers it, with Child::kind its kind(). Every other kind has no
  // children and answers 0. The checks run once per call, not once per child.
  std::size_t children(std::span<Child> out) const;

  // object: the archived class name; classObject and other: the class's name.
  std::string_view className() const;
  // object: the `$classes` names of the class description that the placeholder's `$class`
  // names, in stored order (the class itself, then its superclasses, as the archiver wrote
  // them: "MyView", "NSView", "NSResponder", "NSObject"); empty when the description has no
  // such array. Read from the archive once per class description; the views live as long as
  // the Document.
  std::vector<std::string_view> classChain() const;
  // The object's place in the archive's `$objects` (the JSON "$id"), for objects that were
  // stored there (always for placeholders); nothing for inline values, constants and the
  // values of plain property lists.
  std::optional<std::uint64_t> objectNumber() const;

  // data: the property list its bytes hold, decoded as arcsift-json decodes it (a keyed
  // archive cracked with placeholders, or a plain list), when they hold one that decodes,
  // the Document's options allow it and it nests at most 8 levels below the input; nothing
  // otherwise (bytes that do not decode are data and nothing more, with no error). The
  // bytes are decoded once per data object: every call answers the same document (its
  // values equal to those of an earlier answer), which lives as long as the Document
  // that holds the data or any Document answered for it. Throws std::bad_alloc.
  std::optional<Document> nested() const;

  // Equal for the same decoded object within one Document: a value shared in the archive
  // answers one identity wherever it is met, and a cycle leads back to the same identity.
  // Values equal by content may still be distinct objects. nil answers 0.
  std::uintptr_t identity() const;
  friend bool operator==(const Value& left, const Value& right) {
    return left.identity() == right.identity() && left.state_ == right.state_;
  }

 private:
  friend class Document;
  friend struct DocumentState;
  Value(const DocumentState* state, const void* object) : state_(state), object_(object) {}

  const DocumentState* state_ = nullptr;
  const void* object_ = nullptr;
};

// One child of a container, as Value::children hands it.
struct Child {
  Value value;
  Kind kind = Kind::nil;
};

// Every call on a Document that was moved from (even name()) throws std::logic_error; a
// Value used after its Document is gone is undefined.
class ARCSIFT_API Document {
 public:
  // Reads the file at `path` once and decodes it: a keyed archive (a top-level dictionary
  // with a `$objects` array and a `$top` dictionary; every `$top` key, in one pass), or
  // any other property list as its value. Throws Error as arcsift-json reports the file:
  // 65 "PATH: not a property list: WHAT", 66 for a file that cannot be read or a path that
  // is not valid UTF-8, 1 "unhandled exception: REASON" or "PATH: out of memory".
  static Document fromFile(const std::string& path, const Options& options = {});
  // The same for bytes in memory (copied), named options.name in messages.
  static Document fromBytes(std::span<const std::uint8_t> bytes, const Options& options = {});
  // The same for what the open descriptor `fd` gives from where it stands to its end, read
  // once (a pipe, a socket, a terminal, a file at an offset alike: standard input, as
  // arcsift-json reads "-"), named options.name in messages; the descriptor stays open.
  // Bytes that cannot begin a property list (not "bplist", a byte order mark, '<' or XML
  // white space first), and white space running on past 1 MiB, end the reading as soon as
  // they are read, so an endless stream of them is refused too.
  static Document fromDescriptor(int fd, const Options& options = {});

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  bool isKeyedArchive() const;
  // A keyed archive's `$top` entries in file order (a key written twice keeps its first
  // place and its last value): the key's text (WTF-8, see Value::string) and its object.
  // 0 for a plain property list.
  std::size_t topCount() const;
  std::string_view topKey(std::size_t index) const;
  Value topValue(std::size_t index) const;
  // A plain property list's value; nil for a keyed archive.
  Value root() const;
  // A keyed archive's number of `$objects` entries (the decoded objects are at most as
  // many, plus constants and inline values); 0 for a plain property list. A size hint for
  // callers that keep one entry per decoded object.
  std::size_t objectCount() const;

  // What `arcsift` prints for the input: the tree of the object under the first `$top` key
  // (nothing when there is none), by the program's rules, of this Document's one-pass
  // decode: the same text wherever `arcsift FILE` succeeds; a tree too where the program
  // fails only for its handling of class names (it registers each missing class
  // process-wide and restarts, so it fails on NSObject, its own class names, names holding
  // ')' or beginning with white space, and the empty name). For a plain property list, throws the
  // Error arcsift reports (65 "NAME: not a keyed archive: WHAT"). Throws Error 1 when printing
  // fails (a description nesting too deep) and std::bad_alloc.
  std::string tree() const;
  void writeTree(Sink& sink) const;
  // To a file descriptor, as the program writes standard output; a write that fails, and a
  // negative descriptor, throw Error 74 "write error: REASON".
  void writeTree(int fd) const;

  // What `arcsift-json` writes for the input given alone: one JSON document and a line feed,
  // indented by `indent` spaces per level (0, compact, to 16; others throw
  // std::invalid_argument), "$plist" as the options say.
  std::string json(int indent = 0) const;
  void writeJson(Sink& sink, int indent = 0) const;
  void writeJson(int fd, int indent = 0) const;
  // What `arcsift-json` writes for the input among several files: one line of JSON Lines,
  // {"file": FILE, "value": DOCUMENT} (compact), and a line feed. FILE is `file` with each
  // byte that is not UTF-8 as U+FFFD. Refused for its size as json() is, before anything is
  // written. A failure after the line has begun ends what was written of it with a line
  // feed, so that the stream keeps one record per line, and throws.
  void writeJsonLine(Sink& sink, std::string_view file) const;

  // The name messages give the input: its path, or options.name.
  const std::string& name() const;

 private:
  friend class Value;
  friend struct DocumentState;
  explicit Document(std::shared_ptr<DocumentState> state);
  const DocumentState& state() const;     // throws std::logic_error once moved from
  std::shared_ptr<DocumentState> state_;  // shared by every Document that nested() answers
};

// The line that `arcsift-json` writes among several files for one that failed:
// {"file": FILE, "error": {"status": N, "message": TEXT}} and a line feed, FILE as
// Document::writeJsonLine writes it, N and TEXT the error's status and message.
ARCSIFT_API void writeJsonErrorLine(Sink& sink, std::string_view file, const Error& error);

// What `arcsift FILE` prints: the file read and only its first `$top` key decoded (so a
// damaged later key does not matter), in one pass as Document decodes, its tree as text (see
// Document::tree for where that differs from the program). Throws Error with arcsift's
// statuses and messages (65 "PATH: not a keyed archive: WHAT", ...). Of the options, the
// tree forms use `interruptionCheck` (and treeOfBytes `name`).
ARCSIFT_API std::string treeOfFile(const std::string& path, const Options& options = {});
ARCSIFT_API std::string treeOfBytes(std::span<const std::uint8_t> bytes,
                                    std::string_view name = "<bytes>");
ARCSIFT_API std::string treeOfBytes(std::span<const std::uint8_t> bytes, const Options& options);
// The same, streamed (for trees larger than memory should hold). Text already written stays
// written when a failure comes later. A negative descriptor throws Error 74.
ARCSIFT_API void writeTreeOfFile(const std::string& path, Sink& sink, const Options& options = {});
ARCSIFT_API void writeTreeOfFile(const std::string& path, int fd, const Options& options = {});
ARCSIFT_API void writeTreeOfBytes(std::span<const std::uint8_t> bytes, Sink& sink,
                                  const Options& options = {});

}  // namespace arcsift
