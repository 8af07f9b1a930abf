// The library in someone else's process: failures by kind, calls on a moved-from Document,
// a caller's exceptions (from a sink or an interruption check) reaching it unchanged, bad
// descriptors, a file that changes while the library reads it, and memory given back when
// documents are freed.
#include <arcsift/arcsift.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/BinaryPlistWriter.h"
#include "tests/support/KeyedArchiveXml.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TempFile.h"

namespace {

namespace ka = test_support;
using arcsift::Document;
using arcsift::ErrorKind;
using test_support::BinaryPlistWriter;

// ARCSIFT_SOURCE_DIR must expand to a string literal: the compiler joins it to the path beside it
// before the std::string is built.
const std::string kExample = ARCSIFT_SOURCE_DIR "/examples/contact.bplist";

// The span borrows the text's storage and copies nothing, so the string behind it must live as
// long as the span is read.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A binary keyed archive of `records` placeholders of one class under an NSArray root: a
// few megabytes per hundred thousand, decoded in tens of milliseconds.
std::vector<std::uint8_t> manyRecords(std::size_t records) {
  BinaryPlistWriter w;
  using Ref = BinaryPlistWriter::Ref;
  // The writer hands back a Ref for what it has written, and a container names its members by Ref,
  // so children are written before their container. The key strings are written once here and
  // shared by all the records, which keeps the archive small.
  const Ref classKey = w.ascii("$class");
  const Ref numberKey = w.ascii("n");
  const Ref nameKey = w.ascii("name");
  const Ref classNameKey = w.ascii("$classname");
  const Ref classesKey = w.ascii("$classes");
  const Ref recordName = w.ascii("HostRecord");
  const Ref arrayName = w.ascii("NSArray");
  const Ref objectName = w.ascii("NSObject");
  const Ref recordClass =
      w.dictionary({{classNameKey, recordName}, {classesKey, w.array({recordName, objectName})}});
  const Ref arrayClass =
      w.dictionary({{classNameKey, arrayName}, {classesKey, w.array({arrayName, objectName})}});
  // $objects: $null, the root, the record class, the array class, then the records.
  const std::uint64_t firstRecord = 4;
  // Slot 1 holds 0 only until the root is built: the root's element list needs the UIDs of the
  // records first. The slot has to exist already, or the records would not begin at index 4.
  std::vector<Ref> members{w.ascii("$null"), 0, recordClass, arrayClass};
  std::vector<Ref> rootElements;
  // A UID is an index into $objects, unlike a Ref, which names an object of the file. UID 2 is the
  // slot of recordClass in members, and one UID object serves all the records.
  const Ref recordClassUid = w.uid(2);
  for (std::size_t i = 0; i < records; ++i) {
    const Ref record = w.dictionary({{classKey, recordClassUid},
                                     {numberKey, w.integer(static_cast<std::int64_t>(i))},
                                     {nameKey, w.ascii("record " + std::to_string(i))}});
    members.push_back(record);
    // Record i lands at index 4 + i because members starts with four entries and each turn appends
    // one. With 300,000 records the UIDs run from 4 to 300,003.
    rootElements.push_back(w.uid(firstRecord + i));
  }
  // Now that the element list is complete, the root takes its reserved slot. UID 3 is the slot of
  // arrayClass, so the root decodes as an NSArray.
  members[1] = w.dictionary({{classKey, w.uid(3)}, {w.ascii("NS.objects"), w.array(rootElements)}});
  const Ref objects = w.array(members);
  const Ref top = w.dictionary({{w.ascii("root"), w.uid(1)}});
  const Ref archive = w.dictionary({{w.ascii("$archiver"), w.ascii("NSKeyedArchiver")},
                                    {w.ascii("$version"), w.integer(100000)},
                                    {w.ascii("$objects"), objects},
                                    {w.ascii("$top"), top}});
  BinaryPlistWriter::Trailer trailer;
  trailer.topObject = archive;
  return w.build(trailer);
}

// The archive is built on the first call and kept until the process ends. The initialisation of a
// local static runs once even if several threads arrive together.
const std::vector<std::uint8_t>& largeArchive() {
  static const std::vector<std::uint8_t> bytes = manyRecords(300'000);
  return bytes;
}

// ---- Kinds ----

template <typename Call>
arcsift::Error errorOf(Call call) {
  // Only arcsift::Error is caught, so an exception of another type goes on to GoogleTest and fails
  // the test there. When nothing is thrown, the failure is recorded and an error with an empty
  // message is returned, which lets a loop over cases go on to the next one.
  try {
    call();
  } catch (const arcsift::Error& error) {
    return error;
  }
  ADD_FAILURE() << "no arcsift::Error";
  return arcsift::Error(ErrorKind::unhandledException, "");
}

TEST(LibraryHost, EveryFailureHasTheKindOfItsCause) {
  test_support::TemporaryDirectory directory;
  const std::string missing = directory.pathOf("missing.plist");
  const std::string notPlist = directory.writeFile("text.plist", "hello");
  // A binary list whose header and trailer open, whose root reference leads past the end.
  BinaryPlistWriter damagedWriter;
  // The file holds two objects, the integer and this array, so reference 7 points at nothing
  // although the array itself is well formed.
  damagedWriter.array({damagedWriter.integer(1), 7});
  const std::vector<std::uint8_t> damaged = damagedWriter.build();
  // The object gives UID 2 as its class, and entry 2 is a string. The property list can be read in
  // full; the fault lies in the archive built on it, which is why the kind differs from that of
  // the damaged list above.
  const std::string unhandled = ka::keyedArchive({ka::object(2), ka::string("not a class")});
  BinaryPlistWriter plainWriter;
  plainWriter.integer(7);
  const std::vector<std::uint8_t> plain = plainWriter.build();

  struct Case {
    const char* what;
    std::function<void()> call;
    ErrorKind kind;
    int status;
    const char* kindName;
  };
  // The lambdas capture by reference and run in the loop below, so the strings and byte vectors
  // above must stay in scope until that loop ends.
  const std::vector<Case> cases{
      {"missing", [&] { Document::fromFile(missing); }, ErrorKind::unreadable, 66, "unreadable"},
      {"name not UTF-8", [&] { arcsift::treeOfFile("bad\xFF"); }, ErrorKind::unreadable, 66,
       "unreadable"},
      {"not a property list", [&] { Document::fromFile(notPlist); }, ErrorKind::notPropertyList, 65,
       "notPropertyList"},
      {"plain list, tree", [&] { Document::fromBytes(plain).tree(); }, ErrorKind::notPropertyList,
       65, "notPropertyList"},
      {"damaged", [&] { Document::fromBytes(damaged); }, ErrorKind::damaged, 65, "damaged"},
      {"unhandled exception", [&] { Document::fromBytes(bytesOf(unhandled)); },
       ErrorKind::unhandledException, 1, "unhandledException"},
      {"write failed",
       [&] {
         // On Linux, /dev/full can be opened for writing but fails writes with ENOSPC, which gives
         // a write failure without filling a disk.
         const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
         // ASSERT_GE returns from the lambda, not from the test. If the open fails, the call ends
         // without an exception and errorOf adds a failure of its own.
         ASSERT_GE(fd, 0);
         // writeJson is expected to throw, so the descriptor is closed by a destructor while the
         // stack unwinds.
         struct Closer {
           int fd;
           ~Closer() { ::close(fd); }
         } closer{fd};
         Document::fromFile(kExample).writeJson(fd);
       },
       ErrorKind::writeFailed, 74, "writeFailed"},
  };
  for (const Case& c : cases) {
    const arcsift::Error error = errorOf(c.call);
    EXPECT_EQ(error.kind(), c.kind) << c.what << ": " << error.message();
    EXPECT_EQ(error.status(), c.status) << c.what;
    EXPECT_STREQ(arcsift::errorKindName(error.kind()), c.kindName) << c.what;
  }
  // No case in the table brings about these two kinds, so their statuses are asked for directly.
  EXPECT_EQ(arcsift::statusOf(ErrorKind::outOfMemory), 1);
  EXPECT_EQ(arcsift::statusOf(ErrorKind::changedWhileRead), 66);
}

// ---- Moved-from documents, sinks, descriptors ----

TEST(LibraryHost, EveryCallOnAMovedFromDocumentThrowsLogicError) {
  Document document = Document::fromFile(kExample);
  Document taken = std::move(document);
  struct Discarding : arcsift::Sink {
    void write(std::string_view) override {}
  } sink;
  // The descriptor calls pass -1, which on a live Document ends in a write error. Here the empty
  // state has to be noticed before the descriptor is used.
  const std::vector<std::pair<const char*, std::function<void()>>> calls{
      {"name", [&] { (void)document.name(); }},
      {"isKeyedArchive", [&] { (void)document.isKeyedArchive(); }},
      {"topCount", [&] { (void)document.topCount(); }},
      {"topKey", [&] { (void)document.topKey(0); }},
      {"topValue", [&] { (void)document.topValue(0); }},
      {"root", [&] { (void)document.root(); }},
      {"objectCount", [&] { (void)document.objectCount(); }},
      {"tree", [&] { (void)document.tree(); }},
      {"writeTree(sink)", [&] { document.writeTree(sink); }},
      {"writeTree(fd)", [&] { document.writeTree(-1); }},
      {"json", [&] { (void)document.json(); }},
      {"writeJson(sink)", [&] { document.writeJson(sink); }},
      {"writeJson(fd)", [&] { document.writeJson(-1); }},
  };
  for (const auto& [what, call] : calls) {
    EXPECT_THROW(call(), std::logic_error) << what;
  }
  EXPECT_EQ(taken.topCount(), 1u);  // the Document moved to works
  document = std::move(taken);      // and one moved from may be assigned anew
  EXPECT_EQ(document.name(), kExample);
}

TEST(LibraryHost, WhatASinkThrowsReachesTheCallerUnchanged) {
  const Document document = Document::fromFile(kExample);
  // One sink serves the three writers. The test swaps fail between runs, and the lambdas below see
  // the change because they hold the sink by reference.
  struct Throwing : arcsift::Sink {
    std::function<void()> fail;
    void write(std::string_view) override { fail(); }
  } sink;
  const std::vector<std::pair<const char*, std::function<void()>>> writers{
      {"writeJson", [&] { document.writeJson(sink); }},
      {"writeTree", [&] { document.writeTree(sink); }},
      {"writeTreeOfFile", [&] { arcsift::writeTreeOfFile(kExample, sink); }},
  };
  for (const auto& [what, write] : writers) {
    // EPIPE is a code that writing to a descriptor can also give, so this shows that a sink's own
    // error is not turned into writeFailed.
    sink.fail = [] { throw std::system_error(EPIPE, std::generic_category(), "sink pipe"); };
    try {
      write();
      ADD_FAILURE() << what << ": no exception";
    } catch (const arcsift::Error& error) {
      ADD_FAILURE() << what << ": became arcsift::Error " << error.status();
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), EPIPE) << what;
    }
    // Memory exhausted inside the sink belongs to the caller and must not come back as
    // ErrorKind::outOfMemory.
    sink.fail = [] { throw std::bad_alloc(); };
    EXPECT_THROW(write(), std::bad_alloc) << what;
    // An int has no base class, so inside the library only a catch-all could stop it; any such
    // handler has to rethrow.
    sink.fail = [] { throw 42; };
    EXPECT_THROW(write(), int) << what;
  }
}

TEST(LibraryHost, ANegativeDescriptorIsAWriteError) {
  const Document document = Document::fromFile(kExample);
  const std::vector<std::pair<const char*, std::function<void()>>> writers{
      {"writeJson", [&] { document.writeJson(-1); }},
      {"writeJson, indented", [&] { document.writeJson(-1, 2); }},
      {"writeTree", [&] { document.writeTree(-1); }},
      {"writeTreeOfFile", [&] { arcsift::writeTreeOfFile(kExample, -1); }},
  };
  for (const auto& [what, write] : writers) {
    const arcsift::Error error = errorOf(write);
    EXPECT_EQ(error.kind(), ErrorKind::writeFailed) << what;
    EXPECT_EQ(error.status(), 74) << what;
    EXPECT_EQ(error.message(), "write error: Bad file descriptor") << what;
  }
  // Indent and descriptor are both bad here, and the caller hears of the indent: arguments are
  // checked before anything is written.
  EXPECT_THROW(document.writeJson(-1, 17), std::invalid_argument);
}

// ---- Interruption ----

struct Stop {
  // Stop has no base class, so a handler for std::exception or arcsift::Error cannot swallow it on
  // its way to the test.
  int checks;
};

TEST(LibraryHost, AnInterruptionCheckThatThrowsStopsEveryLongCall) {
  const std::vector<std::uint8_t>& bytes = largeArchive();
  test_support::TemporaryFile file(bytes);
  std::atomic<int> checks{0};
  arcsift::Options options;
  // The very first check throws, so a call that polls at all is stopped at once.
  options.interruptionCheck = [&] {
    ++checks;
    throw Stop{checks.load()};
  };
  arcsift::Options quiet;
  const Document document = Document::fromBytes(bytes, quiet);
  // A Document keeps its options: one decoded with the check stops in its writers too.
  std::optional<Document> checked;
  {
    arcsift::Options once;
    std::atomic<bool> decoding{true};
    once.interruptionCheck = [&] {
      if (!decoding) throw Stop{0};
    };
    checked.emplace(Document::fromBytes(bytes, once));
    decoding = false;
  }
  const std::vector<std::pair<const char*, std::function<void()>>> calls{
      {"fromBytes", [&] { Document::fromBytes(bytes, options); }},
      {"fromFile", [&] { Document::fromFile(file.path(), options); }},
      {"treeOfFile", [&] { arcsift::treeOfFile(file.path(), options); }},
      {"treeOfBytes", [&] { arcsift::treeOfBytes(bytes, options); }},
      {"json", [&] { (void)checked->json(); }},
      {"tree", [&] { (void)checked->tree(); }},
  };
  for (const auto& [what, call] : calls) {
    checks = 0;
    // Stop is no std::exception, so the two handlers cannot overlap. Reaching the second means
    // that the library put another exception in its place, whose text is then reported.
    try {
      call();
      ADD_FAILURE() << what << ": not stopped";
    } catch (const Stop&) {
      SUCCEED();
    } catch (const std::exception& error) {
      ADD_FAILURE() << what << ": " << error.what();
    }
  }
  // Without a check, or one that never throws, the same calls finish; a check is called at
  // intervals while they run.
  std::atomic<int> polls{0};
  arcsift::Options counting;
  // The count may come from the decode or from the writing that follows. It is only required to be
  // above zero, since how often the library polls is not fixed here.
  counting.interruptionCheck = [&] { ++polls; };
  const Document counted = Document::fromBytes(bytes, counting);
  EXPECT_EQ(counted.json(), document.json());
  EXPECT_EQ(arcsift::treeOfBytes(bytes, counting), document.tree());
  EXPECT_GT(polls.load(), 0);
}

// ---- Files that change while they are read ----

TEST(LibraryHost, AFileWhoseTimeChangesWhileItIsReadIsReportedAsChanged) {
  // 32 MiB of no property list: read whole, then refused, unless the file changed meanwhile.
  test_support::TemporaryFile file(std::string(std::size_t{32} << 20, ' '));
  std::atomic<bool> done{false};
  // The file is touched about every 200 microseconds, so reading 32 MiB is likely to overlap a
  // touch. The flag is atomic because both threads use it.
  std::thread toucher([&] {
    while (!done) {
      ::utimensat(AT_FDCWD, file.path().c_str(), nullptr, 0);  // now, as a writer would
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int changed = 0;
  // An overlap is likely but not certain, so up to 40 attempts are made and the loop ends at the
  // second change seen. An attempt without one must fail as no property list, since the file holds
  // nothing but spaces.
  for (int attempt = 0; attempt < 40 && changed < 2; ++attempt) {
    const arcsift::Error error = errorOf([&] { Document::fromFile(file.path()); });
    if (error.kind() == ErrorKind::changedWhileRead) {
      ++changed;
      EXPECT_EQ(error.message(), file.path() + ": the file changed while it was being read");
      EXPECT_EQ(error.status(), 66);
    } else {
      EXPECT_EQ(error.kind(), ErrorKind::notPropertyList) << error.message();
    }
  }
  // The flag must be set before the join, or the thread would loop for ever. The checks above are
  // EXPECT ones, which carry on after a failure; returning early would destroy a joinable thread
  // and end the process.
  done = true;
  toucher.join();
  EXPECT_GE(changed, 2);
}

// ---- Memory ----

std::size_t residentBytes() {
  // The first two fields of statm are the total and the resident size in pages, hence the
  // multiplication by the page size. If the file cannot be opened, both stay 0 and so does the
  // result.
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(LibraryHost, FreedDocumentsGiveTheirMemoryBack) {
  if (test_support::kUnderSanitizer) {
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
  }
  // The archive is built before the first measurement, so its own bytes count in before and not as
  // growth caused by the documents.
  const std::vector<std::uint8_t> bytes = manyRecords(600'000);
  test_support::TemporaryFile file(bytes);
  const std::size_t before = residentBytes();
  std::size_t peak = 0;
  // Each Document is freed at the end of its turn, before the next is decoded. Memory that one
  // round failed to give back would therefore add up over the three and show in after.
  for (int round = 0; round < 3; ++round) {
    const Document document = Document::fromFile(file.path());
    peak = std::max(peak, residentBytes());
    ASSERT_EQ(document.topValue(0).count(), 600'000u);
  }
  const std::size_t after = residentBytes();
  // Without this floor the next check could pass with nothing to free. If before is 100 MiB, the
  // peak must exceed 164 MiB and after may be at most 116 MiB; the 16 MiB leave room for what an
  // allocator keeps.
  ASSERT_GT(peak, before + (std::size_t{64} << 20)) << "the documents were not large";
  EXPECT_LE(after, before + (std::size_t{16} << 20))
      << "before " << (before >> 20) << " MiB, at most " << (peak >> 20) << " MiB, after "
      << (after >> 20) << " MiB";
}

}  // namespace
