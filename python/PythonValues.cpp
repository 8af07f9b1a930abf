#include "PythonValues.h"

#include "PythonObject.h"

// clang-format off
#include <datetime.h>
// clang-format on

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace arcsift::python {
namespace {

Classes gClasses;
PyObject* gEmptyTuple = nullptr;
PyObject* gPlistAttribute = nullptr;
PyObject* gNotesAttribute = nullptr;

struct Release {
  void operator()(PyObject* object) const { Py_DECREF(object); }
};
using Owned = std::unique_ptr<PyObject, Release>;

// Text of the decoder (WTF-8) as str: an unpaired surrogate becomes a lone surrogate code
// point. Bytes that are not even WTF-8 (none should come) become U+FFFD.
PyObject* textOf(std::string_view text) {
  PyObject* string =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass");
  if (string == nullptr && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
    PyErr_Clear();
    string = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  }
  return string;
}

// The identity memo of one Document: identity → the Python object made for it. Open
// addressing in 16-byte slots, since a large archive looks up millions of values and each
// lookup of a new one is a cache miss. The objects are borrowed: each is held by the graph
// being built (its container, or the frame that fills it) for as long as the builder runs,
// and an object that stops standing for its identity (a dict that becomes pairs, a set's
// list that becomes a frozenset) is replaced before it is let go. After a failure the memo
// is never read again, so it need not hold anything; and a large graph is not walked once
// more, object by object, to let go of the memo's references.
class Memo {
 public:
  struct Entry {
    std::uintptr_t identity = 0;
    PyObject* object = nullptr;  // borrowed
  };

  Memo() = default;
  // Room for `count` identities without growing.
  explicit Memo(std::size_t count) {
    std::size_t slots = 1024;
    while (count * 10 > slots * 7) slots *= 2;
    slots_.resize(slots);
  }
  Memo(const Memo&) = delete;
  Memo& operator=(const Memo&) = delete;

  // The object for `identity` (borrowed), or nullptr.
  PyObject* find(std::uintptr_t identity) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(identity) & mask;; slot = (slot + 1) & mask) {
      const Entry& entry = slots_[slot];
      if (entry.identity == identity) return entry.object;
      if (entry.identity == 0) return nullptr;
    }
  }

  // Adds an identity not yet present.
  void insert(std::uintptr_t identity, PyObject* object) {
    if ((count_ + 1) * 10 > slots_.size() * 7) grow();
    emptySlot(identity) = Entry{identity, object};
    ++count_;
  }

  // The object an identity stands for from now on.
  void replace(std::uintptr_t identity, PyObject* object) {
    if (slots_.empty()) return;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(identity) & mask;; slot = (slot + 1) & mask) {
      Entry& entry = slots_[slot];
      if (entry.identity == 0) return;  // a value without identity is not memoized
      if (entry.identity == identity) {
        entry.object = object;
        return;
      }
    }
  }

 private:
  // Objects that lie together in the decoder's zone are mostly met together, so the slots
  // keep them together: the 16-byte units of one 4 KiB page of the zone take one run of 256
  // slots (4 KiB of the memo), and the pages are spread by the finalizer of MurmurHash3.
  // A lookup then mostly finds its slot in a page of the memo met a moment ago.
  static constexpr unsigned kPageBits = 12;
  static constexpr unsigned kUnitBits = 4;
  static std::size_t hash(std::uintptr_t identity) {
    std::uint64_t mixed = identity >> kPageBits;
    mixed ^= mixed >> 33;
    mixed *= 0xFF51AFD7ED558CCDULL;
    mixed ^= mixed >> 33;
    mixed *= 0xC4CEB9FE1A85EC53ULL;
    mixed ^= mixed >> 33;
    const std::uint64_t unit = (identity >> kUnitBits) & ((1u << (kPageBits - kUnitBits)) - 1);
    return static_cast<std::size_t>((mixed << (kPageBits - kUnitBits)) | unit);
  }
  Entry& emptySlot(std::uintptr_t identity) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = hash(identity) & mask;
    while (slots_[slot].identity != 0) slot = (slot + 1) & mask;
    return slots_[slot];
  }
  void grow() {
    std::vector<Entry> old(slots_.empty() ? 1024 : slots_.size() * 2);
    old.swap(slots_);
    for (const Entry& entry : old) {
      if (entry.identity != 0) emptySlot(entry.identity) = entry;
    }
  }

  std::vector<Entry> slots_;
  std::size_t count_ = 0;
};

enum class FrameKind : std::uint8_t {
  document,    // a Document's value: its `$top` dict, or a plain list's value
  list,        // result: the list, filled in place
  dictionary,  // result: the dict; may become pairs
  pairs,       // result: an arcsift.Pairs of (key, value) tuples
  object,      // result: the arcsift.Object, its values set in place
  set,         // target: an arcsift.Set collecting the members; result made at the end
  orderedSet,  // as set
};

// One container being filled. The references are owned.
struct Frame {
  FrameKind kind = FrameKind::list;
  std::uint32_t document = 0;
  Value value;
  std::size_t index = 0;
  std::size_t count = 0;
  std::size_t children = 0;  // containers: where their children start in the builder's stack
  PyObject* result = nullptr;
  PyObject* target = nullptr;
  PyObject* key = nullptr;     // a dictionary's key, waiting for its value
  PyObject* holder = nullptr;  // document: the arcsift.Data that gets .plist
  const std::vector<std::uint32_t>* places = nullptr;  // object: its values' places, if not
                                                       // in order
  bool exposed = false;                                // set, orderedSet: met again inside itself

  void release() {
    Py_XDECREF(result);
    Py_XDECREF(target);
    Py_XDECREF(key);
    Py_XDECREF(holder);
    result = target = key = holder = nullptr;
  }
};

// `seconds` (finite, within datetime's years give or take a day) in microseconds, to the
// nearest, ties to even, exactly: the whole seconds are split off (exact in a double), and
// the fraction, a binary fraction of at most 53 bits, is scaled by 10^6 in 128 bits.
// `exact` tells whether the seconds are a whole number of microseconds.
std::int64_t nearestMicroseconds(double seconds, bool& exact) {
  const double whole = std::floor(seconds);
  const double fraction = seconds - whole;  // exact, in [0, 1)
  const std::int64_t total = static_cast<std::int64_t>(whole) * 1000000;
  exact = fraction == 0;
  if (exact) return total;
  int exponent = 0;
  const double mantissa = std::frexp(fraction, &exponent);  // in [0.5, 1); exponent <= 0
  const auto bits = static_cast<std::uint64_t>(std::ldexp(mantissa, 53));
  const int shift = 53 - exponent;  // fraction = bits / 2^shift
  // bits * 10^6 < 2^73: past a shift of 74 the fraction is below a quarter microsecond.
  if (shift > 74) return total;
  __extension__ typedef unsigned __int128 Wide;
  const Wide scaled = static_cast<Wide>(bits) * 1000000u;
  auto micro = static_cast<std::uint64_t>(scaled >> shift);
  const Wide rest = scaled - (static_cast<Wide>(micro) << shift);
  const Wide half = static_cast<Wide>(1) << (shift - 1);
  exact = rest == 0;
  if (rest > half || (rest == half && (micro & 1) != 0)) ++micro;
  return total + static_cast<std::int64_t>(micro);
}

// The JSON text of `total` microseconds since 2001-01-01 00:00:00 UTC, as the JSON writes a
// date (its whole seconds, then the fraction without its trailing zeros): equal to the text
// of the stored seconds (arcsift::dateText) when the aware datetime gives arcsift.to_plain
// the JSON's text.
std::string microsecondsText(std::int64_t days, std::int64_t inDay) {
  const arcsift::CivilDate date = arcsift::civilDateOfDays(days);
  char text[40];
  const std::int64_t second = inDay / 1000000;
  int length = std::snprintf(
      text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld", static_cast<long long>(date.year),
      date.month, date.day, static_cast<long long>(second / 3600),
      static_cast<long long>(second / 60 % 60), static_cast<long long>(second % 60));
  std::string result(text, static_cast<std::size_t>(length));
  if (const std::int64_t micro = inDay % 1000000; micro != 0) {
    length = std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(micro));
    std::string_view fraction(text, static_cast<std::size_t>(length));
    while (fraction.back() == '0') fraction.remove_suffix(1);
    result += fraction;
  }
  result += 'Z';
  return result;
}

// Seconds since 2001-01-01 00:00:00 UTC as an aware datetime in UTC, when datetime holds
// them (years 1 to 9999, to the nearest microsecond, ties to even, as datetime rounds);
// nullptr without an error set otherwise. `total` receives the microseconds, and `textual`
// whether they give the JSON's text of the time (microsecondsText against arcsift::dateText).
PyObject* datetimeOf(double seconds, std::int64_t& total, bool& textual) {
  if (!std::isfinite(seconds)) return nullptr;
  // 0001-01-01 is 730,485 days before 2001-01-01; 10000-01-01 is 2,921,574 days after.
  constexpr double kFirst = -730485.0 * 86400.0;
  constexpr double kEnd = 2921574.0 * 86400.0;
  if (seconds < kFirst - 1 || seconds > kEnd + 1) return nullptr;
  bool exact = false;
  total = nearestMicroseconds(seconds, exact);
  constexpr std::int64_t kDay = 86400LL * 1000000LL;
  if (total < -730485LL * kDay || total >= 2921574LL * kDay) return nullptr;
  std::int64_t days = total / kDay;
  std::int64_t inDay = total % kDay;
  if (inDay < 0) {
    inDay += kDay;
    --days;
  }
  days += 11323;  // 2001-01-01 is day 11,323 after 1970-01-01
  // A whole number of microseconds is its own shortest text while a double there is finer
  // than 2 us (below 2^33 seconds): any shorter decimal lies 1 us away or more.
  textual = (exact && std::fabs(seconds) < 8589934592.0) ||
            arcsift::dateText(seconds) == microsecondsText(days, inDay);
  const arcsift::CivilDate date = arcsift::civilDateOfDays(days);
  const int year = static_cast<int>(date.year);
  const int month = static_cast<int>(date.month);
  const int day = static_cast<int>(date.day);
  const auto secondOfDay = static_cast<int>(inDay / 1000000);
  return PyDateTimeAPI->DateTime_FromDateAndTime(
      year, month, day, secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60,
      static_cast<int>(inDay % 1000000), PyDateTime_TimeZone_UTC, PyDateTimeAPI->DateTimeType);
}

// After hashing failed: whether that was for want of a hash (a member that is not
// hashable, or a URL whose chain of bases is too long for Python's recursion limit), which
// is then cleared.
bool unhashable() {
  if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_RecursionError)) {
    return false;
  }
  PyErr_Clear();
  return true;
}

// Data of at least this many bytes has its nested list decoded with the GIL released.
constexpr std::size_t kNestedWithoutGilFrom = std::size_t{64} << 10;

// The GIL released for the scope, and taken back however the scope ends.
class WithoutGil {
 public:
  WithoutGil() : state_(PyEval_SaveThread()) {}
  WithoutGil(const WithoutGil&) = delete;
  WithoutGil& operator=(const WithoutGil&) = delete;
  ~WithoutGil() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

bool memoized(Kind kind) {
  switch (kind) {
    case Kind::nil:
    case Kind::null:
    case Kind::boolean:
    case Kind::integer:
    case Kind::real:
    case Kind::uid:
      return false;
    default:
      return true;
  }
}

class Builder {
 public:
  explicit Builder(bool nested) : nested_(nested) {}
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;
  ~Builder() {
    for (Frame& frame : frames_) frame.release();
    for (Notes& notes : notes_) releaseNotes(notes);
    for (auto& [name, entry] : classNames_) Py_DECREF(entry.name);
    for (auto& [names, chain] : chains_) Py_DECREF(chain);
    for (Layout& layout : layouts_) Py_XDECREF(layout.index);
  }

  PyObject* build(const Document& document) {
    if (!pushDocument(document, 0, nullptr)) return nullptr;
    PyObject* delivered = nullptr;  // owned: a finished child for the top frame
    for (;;) {
      if (delivered != nullptr) {
        if (!accept(frames_.back(), delivered)) return nullptr;
        delivered = nullptr;
      }
      // A signal's handler (Ctrl-C) runs while a large value is built, not after it.
      if ((++steps_ & 1023) == 0 && PyErr_CheckSignals() != 0) return nullptr;
      Frame& frame = frames_.back();
      if (frame.index < frame.count) {
        const Child child = nextChild(frame);
        if (!convert(child.value, child.kind, frame.document, &delivered)) return nullptr;
        continue;
      }
      const std::size_t children = frame.children;
      const bool container = frame.kind != FrameKind::document;
      delivered = finish(frame);
      frames_.pop_back();
      if (container) children_.resize(children);
      if (delivered == nullptr) return nullptr;
      if (frames_.empty()) return delivered;
    }
  }

 private:
  const Document& documentAt(std::uint32_t index) const {
    return index == 0 ? *root_ : nestedDocuments_[index - 1];
  }

  bool pushDocument(const Document& document, std::uint32_t index, PyObject* holder) {
    if (index == 0) root_ = &document;
    Frame frame;
    frame.kind = FrameKind::document;
    frame.document = index;
    frame.holder = holder;
    if (document.isKeyedArchive()) {
      frame.count = document.topCount();
      frame.target = PyObject_CallNoArgs(gClasses.archive);
      if (frame.target == nullptr) {
        frame.release();
        return false;
      }
    } else {
      frame.count = 1;
    }
    frames_.push_back(frame);
    return true;
  }

  // The value the frame fills next, with its kind.
  Child nextChild(const Frame& frame) const {
    switch (frame.kind) {
      case FrameKind::document: {
        const Document& document = documentAt(frame.document);
        const Value value =
            document.isKeyedArchive() ? document.topValue(frame.index) : document.root();
        return Child{value, value.kind()};
      }
      case FrameKind::list:
      case FrameKind::set:
      case FrameKind::orderedSet:
        return children_[frame.children + frame.index];
      case FrameKind::dictionary:
      case FrameKind::pairs:
        return children_[frame.children + 2 * frame.index + (frame.key == nullptr ? 0 : 1)];
      case FrameKind::object:  // its keys are in its layout: only the values are made
        return children_[frame.children + 2 * frame.index + 1];
    }
    return Child{};
  }

  // Takes the reference to `child`.
  bool accept(Frame& frame, PyObject* child) {
    // Dictionaries and pairs take a key, then its value.
    const bool paired = frame.kind == FrameKind::dictionary || frame.kind == FrameKind::pairs;
    if (paired && frame.key == nullptr) {
      frame.key = child;
      return true;
    }
    switch (frame.kind) {
      case FrameKind::document: {
        const Document& document = documentAt(frame.document);
        if (!document.isKeyedArchive()) {
          frame.result = child;
          ++frame.index;
          return true;
        }
        Owned owned(child);
        Owned key(textOf(document.topKey(frame.index)));
        if (!key || PyDict_SetItem(frame.target, key.get(), child) != 0) return false;
        ++frame.index;
        return true;
      }
      case FrameKind::list:
        PyList_SET_ITEM(frame.result, static_cast<Py_ssize_t>(frame.index), child);
        ++frame.index;
        return true;
      case FrameKind::set:
      case FrameKind::orderedSet: {
        Owned owned(child);
        if (PyList_Append(frame.target, child) != 0) return false;
        ++frame.index;
        return true;
      }
      case FrameKind::object: {
        const std::size_t place =
            frame.places == nullptr ? frame.index : (*frame.places)[frame.index];
        setObjectValue(frame.result, static_cast<Py_ssize_t>(place), child);
        ++frame.index;
        return true;
      }
      case FrameKind::dictionary: {
        Owned key(frame.key), value(child);
        frame.key = nullptr;
        const Py_ssize_t before = PyDict_GET_SIZE(frame.result);
        PyObject* stored = PyDict_SetDefault(frame.result, key.get(), value.get());
        if (stored == nullptr) {
          if (!unhashable()) return false;
        } else if (PyDict_GET_SIZE(frame.result) != before) {
          ++frame.index;
          return true;
        }
        // A key Python cannot hold, or one equal to an earlier key (1 and True): pairs.
        if (!becomePairs(frame)) return false;
        return appendPair(frame, key.get(), value.get());
      }
      case FrameKind::pairs: {
        Owned key(frame.key), value(child);
        frame.key = nullptr;
        return appendPair(frame, key.get(), value.get());
      }
    }
    Py_DECREF(child);
    return true;
  }

  bool appendPair(Frame& frame, PyObject* key, PyObject* value) {
    Owned pair(PyTuple_Pack(2, key, value));
    if (!pair || PyList_Append(frame.result, pair.get()) != 0) return false;
    ++frame.index;
    return true;
  }

  // The dictionary filled so far, as arcsift.Pairs. What referred to the dict already (only
  // a cycle back into it from its earlier values) keeps the dict.
  bool becomePairs(Frame& frame) {
    Owned pairs(PyObject_CallNoArgs(gClasses.pairs));
    if (!pairs) return false;
    Owned items(PyDict_Items(frame.result));
    if (!items || PyList_SetSlice(pairs.get(), 0, 0, items.get()) != 0) return false;
    memoOf(frame.document).replace(frame.value.identity(), pairs.get());
    if (frame.document < notes_.size()) {
      // A cycle back into the dict met it at a second place: the pairs are that object too.
      Notes& notes = notes_[frame.document];
      auto found = notes.find(frame.result);
      if (found != notes.end() && found->second.number &&
          !addNote(notes, pairs.get(), found->second.number, nullptr)) {
        return false;
      }
    }
    Py_DECREF(frame.result);
    frame.result = pairs.release();
    frame.kind = FrameKind::pairs;
    return true;
  }

  // The frame's value, a new reference, or nullptr with an error set.
  PyObject* finish(Frame& frame) {
    PyObject* result = nullptr;
    switch (frame.kind) {
      case FrameKind::document:
        if (frame.target != nullptr) {
          std::swap(result, frame.target);
          if (!attachNotes(frame.document, result)) {
            Py_DECREF(result);
            frame.release();
            return nullptr;
          }
        } else {
          std::swap(result, frame.result);
        }
        if (frame.holder != nullptr) {
          Owned plist(result);
          if (PyObject_SetAttr(frame.holder, gPlistAttribute, plist.get()) != 0) {
            frame.release();
            return nullptr;
          }
          result = nullptr;
          std::swap(result, frame.holder);
        }
        break;
      case FrameKind::list:
      case FrameKind::dictionary:
      case FrameKind::pairs:
      case FrameKind::object:
        std::swap(result, frame.result);
        break;
      case FrameKind::set:
      case FrameKind::orderedSet:
        result = finishSet(frame);
        break;
    }
    frame.release();
    return result;
  }

  // A frozenset (or OrderedSet) of the members, unless the set was met inside itself or
  // the members cannot make one: then the arcsift.Set that collected them.
  PyObject* finishSet(Frame& frame) {
    PyObject* result = nullptr;
    if (!frame.exposed) {
      if (frame.kind == FrameKind::set) {
        result = PyFrozenSet_New(frame.target);
        if (result == nullptr) {
          if (!unhashable()) return nullptr;
        } else if (PySet_GET_SIZE(result) != PyList_GET_SIZE(frame.target)) {
          Py_CLEAR(result);  // members Python takes as equal
        }
      } else {
        result = PyObject_CallOneArg(gClasses.orderedSet, frame.target);
        if (result == nullptr) return nullptr;
        // Its hash, kept by the class, while its members' are kept already; one that is
        // not hashable stays so.
        if (PyObject_Hash(result) == -1 && !unhashable()) {
          Py_DECREF(result);
          return nullptr;
        }
      }
    }
    if (result == nullptr) {
      std::swap(result, frame.target);
    } else if (PyFrozenSet_CheckExact(result) && PySet_GET_SIZE(result) > 1) {
      // A frozenset has no order: to_plain takes the stored one from here.
      PyObject* members = PyList_AsTuple(frame.target);
      if (members == nullptr || !noteExtra(frame.document, result, members)) {
        Py_DECREF(result);
        return nullptr;
      }
    }
    memoOf(frame.document).replace(frame.value.identity(), result);
    building_.erase({frame.document, frame.value.identity()});
    return result;
  }

  // Converts `value`: a finished object in *out, or nullptr there after pushing the frame
  // that will deliver it. False with an error set on failure.
  bool convert(Value value, Kind kind, std::uint32_t document, PyObject** out) {
    *out = nullptr;
    std::uintptr_t identity = 0;
    if (memoized(kind)) {
      identity = value.identity();
      if (PyObject* known = memoOf(document).find(identity)) {
        if ((kind == Kind::set || kind == Kind::orderedSet) && !building_.empty()) {
          auto found = building_.find({document, identity});
          if (found != building_.end()) frames_[found->second].exposed = true;
        }
        if (!noteShared(document, value, kind, known)) return false;
        *out = Py_NewRef(known);
        return true;
      }
    }
    PyObject* made = nullptr;
    switch (kind) {
      case Kind::nil:
      case Kind::null:
        made = Py_NewRef(Py_None);
        break;
      case Kind::boolean:
        made = PyBool_FromLong(value.boolean());
        break;
      case Kind::integer:
        made = value.isUnsigned() ? PyLong_FromUnsignedLongLong(value.uint64())
                                  : PyLong_FromLongLong(value.int64());
        break;
      case Kind::real:
        made = PyFloat_FromDouble(value.real());
        break;
      case Kind::string:
        made = textOf(value.string());
        break;
      case Kind::date: {
        std::int64_t microseconds = 0;
        bool textual = true;
        made = datetimeOf(value.date(), microseconds, textual);
        if (made == nullptr && !PyErr_Occurred()) {
          made = PyObject_CallFunction(gClasses.date, "d", value.date());
        } else if (made != nullptr && !textual &&
                   !noteExtra(document, made, PyFloat_FromDouble(value.date()))) {
          Py_DECREF(made);
          return false;
        }
        break;
      }
      case Kind::uuid: {
        std::span<const std::uint8_t, 16> bytes = value.uuid();
        Owned raw(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()), 16));
        if (!raw) return false;
        Owned keywords(Py_BuildValue("{sO}", "bytes", raw.get()));
        if (!keywords) return false;
        made = PyObject_Call(gClasses.uuid, gEmptyTuple, keywords.get());
        break;
      }
      case Kind::url:
        made = url(value, document);
        break;
      case Kind::uid:
        made =
            PyObject_CallFunction(gClasses.uid, "K", static_cast<unsigned long long>(value.uid()));
        break;
      case Kind::classObject:
        made = PyObject_CallOneArg(gClasses.classObject, className(value.className()));
        break;
      case Kind::other:
        made = PyObject_CallOneArg(gClasses.other, className(value.className()));
        break;
      case Kind::data:
        return data(value, document, identity, out);
      case Kind::array:
      case Kind::dictionary:
      case Kind::set:
      case Kind::orderedSet:
      case Kind::object:
        return container(value, kind, document, identity, out);
    }
    if (made == nullptr) return false;
    if (identity != 0) memoOf(document).insert(identity, made);
    *out = made;
    return true;
  }

  bool data(Value value, std::uint32_t document, std::uintptr_t identity, PyObject** out) {
    std::span<const std::uint8_t> bytes = value.bytes();
    std::optional<Document> plist;
    // Value::nested() applies the JSON writer's one rule for what may hold a property list
    // before it decodes anything. Its work is linear in the bytes: only for large ones is
    // it worth letting other threads have the GIL meanwhile, which costs a handover of the
    // GIL each way (most data holds no property list and is told so at once).
    if (nested_ && bytes.size() >= kNestedWithoutGilFrom) {
      WithoutGil released;
      plist = value.nested();
    } else if (nested_) {
      plist = value.nested();
    }
    PyObject* made = nullptr;
    if (!plist) {
      made = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                       static_cast<Py_ssize_t>(bytes.size()));
      if (made == nullptr) return false;
      if (identity != 0) memoOf(document).insert(identity, made);
      *out = made;
      return true;
    }
    Owned raw(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                        static_cast<Py_ssize_t>(bytes.size())));
    if (!raw) return false;
    made = PyObject_CallOneArg(gClasses.data, raw.get());
    if (made == nullptr) return false;
    if (identity != 0) memoOf(document).insert(identity, made);
    nestedDocuments_.push_back(std::move(*plist));
    const auto index = static_cast<std::uint32_t>(nestedDocuments_.size());
    return pushDocument(nestedDocuments_.back(), index, made);  // the frame delivers `made`
  }

  // An NSURL and its chain of bases, innermost first, without recursion.
  PyObject* url(Value value, std::uint32_t document) {
    std::vector<Value> chain;
    std::unordered_set<std::uintptr_t> seen;
    PyObject* base = nullptr;  // owned
    for (Value link = value; link.kind() == Kind::url; link = link.base()) {
      if (!chain.empty()) {
        if (PyObject* known = memoOf(document).find(link.identity())) {
          if (!noteShared(document, link, Kind::url, known)) return nullptr;
          base = Py_NewRef(known);
          break;
        }
      }
      if (!seen.insert(link.identity()).second) break;  // a base that leads back: none
      chain.push_back(link);
    }
    if (base == nullptr) base = Py_NewRef(Py_None);
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
      Value relative = link->relative();
      Owned text(relative.kind() == Kind::string ? textOf(relative.string()) : Py_NewRef(Py_None));
      if (!text) {
        Py_DECREF(base);
        return nullptr;
      }
      PyObject* made = PyObject_CallFunctionObjArgs(gClasses.url, text.get(), base, nullptr);
      Py_DECREF(base);
      if (made == nullptr) return nullptr;
      if (link != chain.rend() - 1) memoOf(document).insert(link->identity(), made);
      base = made;
    }
    return base;
  }

  bool container(Value value, Kind kind, std::uint32_t document, std::uintptr_t identity,
                 PyObject** out) {
    Frame frame;
    frame.document = document;
    frame.value = value;
    // The children wait on the builder's stack of them until the frame is done.
    frame.children = children_.size();
    const std::size_t total = value.children({});
    children_.resize(frame.children + total);
    value.children(std::span<Child>(children_).subspan(frame.children));
    frame.count = kind == Kind::dictionary || kind == Kind::object ? total / 2 : total;
    std::uint32_t building = 0;
    switch (kind) {
      case Kind::array:
        frame.result = PyList_New(static_cast<Py_ssize_t>(frame.count));
        break;
      case Kind::dictionary: {
        frame.kind = FrameKind::dictionary;
        for (std::size_t index = 0; index < frame.count; ++index) {
          const Kind keyKind = children_[frame.children + 2 * index].kind;
          if (keyKind == Kind::array || keyKind == Kind::dictionary) {
            frame.kind = FrameKind::pairs;
            break;
          }
        }
        frame.result =
            frame.kind == FrameKind::pairs ? PyObject_CallNoArgs(gClasses.pairs) : PyDict_New();
        break;
      }
      case Kind::object: {
        frame.kind = FrameKind::object;
        frame.result = newObject(value, frame);
        break;
      }
      default:
        frame.kind = kind == Kind::set ? FrameKind::set : FrameKind::orderedSet;
        frame.target = PyObject_CallNoArgs(gClasses.set);
        building = static_cast<std::uint32_t>(frames_.size()) + 1;
        break;
    }
    PyObject* memoized = frame.target != nullptr && building != 0 ? frame.target : frame.result;
    if (memoized == nullptr) {
      frame.release();
      children_.resize(frame.children);
      return false;
    }
    if (identity != 0) {
      memoOf(document).insert(identity, memoized);
      if (building != 0) building_.emplace(std::make_pair(document, identity), building - 1);
    }
    if (frame.count == 0 && building == 0) {
      children_.resize(frame.children);
      Py_XDECREF(frame.target);
      *out = frame.result;
      return true;
    }
    frames_.push_back(frame);
    return true;
  }

  // A new arcsift.Object for a placeholder, with the layout of its keys (the frame's
  // children) and its values unset; the frame learns where the values go.
  PyObject* newObject(Value value, Frame& frame) {
    ClassEntry* entry = classEntry(value.className());
    if (entry == nullptr) return nullptr;
    const Layout* layout = layoutFor(*entry, frame);
    if (layout == nullptr) return nullptr;
    std::optional<std::uint64_t> number = value.objectNumber();
    Owned uid(number ? PyLong_FromUnsignedLongLong(*number) : Py_NewRef(Py_None));
    if (!uid) return nullptr;
    PyObject* chain = classChainOf(value);
    if (chain == nullptr) return nullptr;
    frame.places = layout->places.empty() ? nullptr : &layout->places;
    return python::newObject(gClasses.object, entry->name, chain, uid.get(), layout->index);
  }

  // A placeholder's class chain as a tuple of str (borrowed; the builder keeps one tuple per
  // distinct chain). The last one is checked first, by the places of its names: the
  // placeholders of one class description answer the same views.
  PyObject* classChainOf(Value value) {
    std::vector<std::string_view> chain = value.classChain();
    auto same = [](const std::vector<std::string_view>& left,
                   const std::vector<std::string_view>& right) {
      if (left.size() != right.size()) return false;
      for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i].data() != right[i].data() || left[i].size() != right[i].size()) return false;
      }
      return true;
    };
    if (lastChainTuple_ != nullptr && same(chain, lastChain_)) return lastChainTuple_;
    std::string joined;
    for (std::string_view name : chain) {
      joined += name;
      joined += '\0';
    }
    auto found = chains_.find(joined);
    if (found == chains_.end()) {
      Owned tuple(PyTuple_New(static_cast<Py_ssize_t>(chain.size())));
      if (!tuple) return nullptr;
      for (std::size_t i = 0; i < chain.size(); ++i) {
        PyObject* name = textOf(chain[i]);
        if (name == nullptr) return nullptr;
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), name);
      }
      found = chains_.emplace(std::move(joined), tuple.release()).first;
    }
    lastChain_ = std::move(chain);
    lastChainTuple_ = found->second;
    return lastChainTuple_;
  }

  // The keys of one or more placeholders: a dict from each key to its value's place
  // (arcsift.Object's layout), and the keys' text to recognise the next placeholder that
  // has the same.
  struct Layout {
    PyObject* index = nullptr;  // owned
    std::vector<std::string> keys;
    std::vector<std::uint32_t> places;  // each value's place, when two keys read as one
                                        // str (text that is not WTF-8); else empty
  };
  static constexpr std::size_t kLayoutsPerClass = 4;
  struct ClassEntry {
    PyObject* name = nullptr;     // owned
    std::vector<Layout*> recent;  // the layouts last used, the latest first
  };

  // The layout for a placeholder of the class whose keys are the frame's children: one of
  // the class's recent layouts when the keys are the same, else a new one.
  const Layout* layoutFor(ClassEntry& entry, const Frame& frame) {
    const std::size_t count = (children_.size() - frame.children) / 2;
    auto keyText = [&](std::size_t index) {
      return children_[frame.children + 2 * index].value.string();
    };
    for (std::size_t at = 0; at < entry.recent.size(); ++at) {
      Layout* layout = entry.recent[at];
      if (layout->keys.size() != count) continue;
      std::size_t index = 0;
      while (index < count && layout->keys[index] == keyText(index)) ++index;
      if (index < count) continue;
      std::rotate(entry.recent.begin(), entry.recent.begin() + static_cast<std::ptrdiff_t>(at),
                  entry.recent.begin() + static_cast<std::ptrdiff_t>(at) + 1);
      return layout;
    }
    Layout& layout = layouts_.emplace_back();
    layout.index = PyDict_New();
    if (layout.index == nullptr) return nullptr;
    layout.keys.reserve(count);
    std::vector<std::uint32_t> places;
    places.reserve(count);
    bool inOrder = true;
    for (std::size_t index = 0; index < count; ++index) {
      layout.keys.emplace_back(keyText(index));
      Owned key(textOf(layout.keys.back()));
      if (!key) return nullptr;
      // A key that reads as an earlier one's str (text that is not WTF-8) shares its place,
      // and its value replaces that one's, as a key written twice does.
      const Py_ssize_t place = addLayoutKey(layout.index, key.get());
      if (place < 0) return nullptr;
      places.push_back(static_cast<std::uint32_t>(place));
      inOrder = inOrder && places.back() == index;
    }
    if (!inOrder) layout.places = std::move(places);
    if (entry.recent.size() == kLayoutsPerClass) entry.recent.pop_back();
    entry.recent.insert(entry.recent.begin(), &layout);
    return &layout;
  }

  // A class name's entry, one per name (the builder keeps it).
  ClassEntry* classEntry(std::string_view name) {
    if (name.data() == lastName_.data() && name.size() == lastName_.size()) return lastEntry_;
    auto found = classNames_.find(std::string(name));
    if (found == classNames_.end()) {
      PyObject* string = textOf(name);
      if (string == nullptr) return nullptr;
      found = classNames_.emplace(std::string(name), ClassEntry{string, {}}).first;
    }
    lastName_ = name;
    lastEntry_ = &found->second;
    return lastEntry_;
  }

  // The str of a class name (borrowed; the builder keeps it).
  PyObject* className(std::string_view name) {
    ClassEntry* entry = classEntry(name);
    return entry == nullptr ? nullptr : entry->name;
  }

  // What arcsift.to_plain needs of a keyed archive's document and cannot see in the Python
  // objects, by Python object: its number in `$objects` when the walk met it at a second
  // place (an array, dictionary, set, ordered set, URL or arcsift.Data), and an extra: a
  // frozenset's members in stored order, a datetime's exact seconds when its microseconds
  // do not carry the JSON's text, True for an arcsift.Set that stands for an ordered set.
  // The references (objects and extras) are owned until the document's arcsift.Archive
  // takes them as its `_notes`.
  struct Note {
    std::optional<std::uint64_t> number;
    PyObject* extra = nullptr;
  };
  using Notes = std::unordered_map<PyObject*, Note>;

  static void releaseNotes(Notes& notes) {
    for (auto& [object, note] : notes) {
      Py_DECREF(object);
      Py_XDECREF(note.extra);
    }
    notes.clear();
  }

  // Notes `object` with a number and an extra (a reference taken, or nullptr). False with
  // an error set when memory runs out.
  static bool addNote(Notes& notes, PyObject* object, std::optional<std::uint64_t> number,
                      PyObject* extra) {
    auto [place, added] = notes.try_emplace(object);
    if (added) Py_INCREF(object);
    if (number) place->second.number = number;
    if (extra != nullptr) {
      Py_XDECREF(place->second.extra);
      place->second.extra = extra;
    }
    return true;
  }

  Notes* notesOf(std::uint32_t document) {
    if (!documentAt(document).isKeyedArchive()) return nullptr;
    while (notes_.size() <= document) notes_.emplace_back();
    return &notes_[document];
  }

  // A memoized value met again: a second place of it.
  bool noteShared(std::uint32_t document, Value value, Kind kind, PyObject* known) {
    switch (kind) {
      case Kind::array:
      case Kind::dictionary:
      case Kind::set:
      case Kind::orderedSet:
      case Kind::url:
        break;
      case Kind::data:
        if (Py_TYPE(known) != reinterpret_cast<PyTypeObject*>(gClasses.data)) return true;
        break;
      default:
        return true;
    }
    Notes* notes = notesOf(document);
    if (notes == nullptr) return true;
    auto found = notes->find(known);
    if (found != notes->end() && found->second.number) return true;
    const std::optional<std::uint64_t> number = value.objectNumber();
    if (!number) return true;
    PyObject* extra = nullptr;
    if (kind == Kind::orderedSet &&
        Py_TYPE(known) == reinterpret_cast<PyTypeObject*>(gClasses.set)) {
      extra = Py_NewRef(Py_True);
    }
    return addNote(*notes, known, number, extra);
  }

  // Takes the reference to `extra` (nullptr: memory ran out making it).
  bool noteExtra(std::uint32_t document, PyObject* object, PyObject* extra) {
    if (extra == nullptr) return false;
    Notes* notes = notesOf(document);
    if (notes == nullptr) {
      Py_DECREF(extra);
      return true;
    }
    return addNote(*notes, object, std::nullopt, extra);
  }

  // Hands a keyed archive's notes to its arcsift.Archive: `_notes`, a dict from each
  // object's id to (object, number or None, extra or None).
  bool attachNotes(std::uint32_t document, PyObject* archive) {
    Owned table(PyDict_New());
    if (!table) return false;
    if (document < notes_.size()) {
      for (auto& [object, note] : notes_[document]) {
        Owned number(note.number ? PyLong_FromUnsignedLongLong(*note.number) : Py_NewRef(Py_None));
        Owned key(PyLong_FromVoidPtr(object));
        if (!number || !key) return false;
        Owned entry(
            PyTuple_Pack(3, object, number.get(), note.extra != nullptr ? note.extra : Py_None));
        if (!entry || PyDict_SetItem(table.get(), key.get(), entry.get()) != 0) return false;
      }
      releaseNotes(notes_[document]);
    }
    return PyObject_SetAttr(archive, gNotesAttribute, table.get()) == 0;
  }

  bool nested_;
  std::uint32_t steps_ = 0;  // towards the next look for a pending signal
  const Document* root_ = nullptr;
  std::deque<Document> nestedDocuments_;  // document n + 1 is nestedDocuments_[n]
  // A document's memo is sized for its archive's objects when first used.
  Memo& memoOf(std::uint32_t document) {
    while (memos_.size() <= document) {
      memos_.emplace_back(documentAt(static_cast<std::uint32_t>(memos_.size())).objectCount());
    }
    return memos_[document];
  }

  std::vector<Frame> frames_;
  std::vector<Child> children_;  // the open containers' children, outermost first
  std::deque<Memo> memos_;       // one per document
  std::deque<Notes> notes_;      // one per keyed document, made when first needed
  // The sets and ordered sets being built: (document, identity) → their frame's index.
  std::map<std::pair<std::uint32_t, std::uintptr_t>, std::size_t> building_;
  std::unordered_map<std::string, ClassEntry> classNames_;
  std::deque<Layout> layouts_;  // every layout made, for the frames that use them
  std::string_view lastName_;
  ClassEntry* lastEntry_ = nullptr;
  std::unordered_map<std::string, PyObject*> chains_;  // names joined by NUL → tuple, owned
  std::vector<std::string_view> lastChain_;
  PyObject* lastChainTuple_ = nullptr;  // borrowed from chains_
};

}  // namespace

bool registerClasses(const Classes& classes) {
  PyDateTime_IMPORT;
  if (PyDateTimeAPI == nullptr) return false;
  gClasses = classes;
  gEmptyTuple = PyTuple_New(0);
  gPlistAttribute = PyUnicode_InternFromString("plist");
  gNotesAttribute = PyUnicode_InternFromString("_notes");
  return gEmptyTuple != nullptr && gPlistAttribute != nullptr && gNotesAttribute != nullptr;
}

PyObject* buildValue(const Document& document, bool nested) {
  // The walk makes no garbage, only objects that live on: the cyclic collector, which
  // would run over all of them again and again as they are made, waits for the end.
  const int collecting = PyGC_Disable();
  PyObject* value = nullptr;
  try {
    Builder builder(nested);
    value = builder.build(document);
  } catch (...) {
    if (collecting) PyGC_Enable();
    throw;
  }
  if (collecting) PyGC_Enable();
  return value;
}

}  // namespace arcsift::python
