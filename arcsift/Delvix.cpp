#include "arcsift/Delvix.h"

#include <algorithm>
#include <unordered_map>

#include "arcsift/DelvixClasses.h"
#include "arcsift/Morphic.h"
#include "foundation/runtime/ClassRegistry.h"

namespace arcsift {

using foundation::NSException;
using foundation::ObjectRef;

namespace {

constexpr std::string_view kMissingClassPrefix =
    "*** -[CrackedUnarchiver decodeObjectForKey:]: cannot decode object of class (";

// The white space and line breaks that a scanner skips by default: Unicode's separators,
// the C0 controls tab to carriage return, and NEL. Returns the length of the character at
// `at` when it is one of them, else 0.
std::size_t whitespaceLength(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(at);
  if (lead == ' ' || (lead >= 0x09 && lead <= 0x0D)) return 1;
  if (lead == 0xC2 && at + 1 < text.size() && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) {
    return 2;
  }
  if (at + 2 >= text.size()) return 0;
  char32_t c = 0;
  if ((lead & 0xF0) == 0xE0)
    c = ((lead & 0x0F) << 12) | ((byte(at + 1) & 0x3F) << 6) | (byte(at + 2) & 0x3F);
  bool separator = c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
                   c == 0x202F || c == 0x205F || c == 0x3000;
  return separator ? 3 : 0;
}

std::size_t skipWhitespace(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    std::size_t length = whitespaceLength(text, at);
    if (length == 0) break;
    at += length;
  }
  return at;
}

// A scanner compares case-insensitively unless told otherwise.
bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace

ObjectRef Delvix::crackFile(const std::string& path) {
  return crackData(foundation::dataWithContentsOfFile(path));
}

ObjectRef Delvix::crackData(std::shared_ptr<const foundation::ArchiveBytes> data) {
  data_ = std::move(data);
  passes_ = 0;
  registered_.clear();
  return crackUnarchiver(newUnarchiver());
}

std::unique_ptr<CrackedUnarchiver> Delvix::newUnarchiver() {
  registerDelvixClasses();
  auto unarchiver = std::make_unique<CrackedUnarchiver>();
  unarchiver->initForReadingWithData(data_);
  unarchiver->setCracker(shared_from_this());
  return unarchiver;
}

ObjectRef Delvix::crackUnarchiver(std::unique_ptr<CrackedUnarchiver> unarchiver) {
  std::span<const foundation::EncodedForm::Entry> keys = keysOfUnarchiver(*unarchiver);
  if (keys.empty()) return {};
  // The key text lives in the first unarchiver's zone; later passes need their own copy.
  const std::string key(keys.front().key->text());
  for (;;) {
    ++passes_;
    try {
      foundation::NSObject* root = unarchiver->decodeObjectForKey(key);
      return ObjectRef{unarchiver->sharedZone(), root};
    } catch (const NSException& exception) {
      restartAfter(exception, unarchiver);
    }
  }
}

void Delvix::restartAfter(const NSException& exception,
                          std::unique_ptr<CrackedUnarchiver>& unarchiver) {
  if (exception.name() != foundation::NSInvalidUnarchiveOperationException) {
    throw UnhandledException(exception);
  }
  // A restart that registers nothing would meet the same failure again, without end.
  if (!addMorphicNamed(getClassNameFromException(exception))) {
    throw UnhandledException(exception);
  }
  // The failed pass goes first, so that its objects are freed before the next pass builds
  // its own.
  unarchiver.reset();
  unarchiver = newUnarchiver();
}

std::span<const foundation::EncodedForm::Entry> Delvix::keysOfUnarchiver(
    CrackedUnarchiver& unarchiver) {
  return unarchiver.blobForCurrentObject().allKeys();
}

std::optional<std::string> Delvix::getClassNameFromException(const NSException& exception) {
  std::string_view reason = exception.reason();
  std::size_t at = skipWhitespace(reason, 0);
  if (startsWithIgnoringCase(reason.substr(at), kMissingClassPrefix)) {
    at += kMissingClassPrefix.size();
  } else {
    at = 0;
  }
  at = skipWhitespace(reason, at);
  std::size_t end = reason.find(')', at);
  if (end == std::string_view::npos) end = reason.size();
  if (end == at) return std::nullopt;
  return std::string(reason.substr(at, end - at));
}

bool Delvix::addMorphicNamed(const std::optional<std::string>& name) {
  if (!name) return false;
  auto& registry = foundation::ClassRegistry::shared();
  std::unique_ptr<foundation::Class> cls =
      registry.allocateClassPair(Morphic::morphicClass(), *name);
  if (cls && registry.registerClassPair(std::move(cls)) != nullptr) {
    registered_.push_back(*name);
    return true;
  }
  // Another thread's cracker may have registered the same placeholder since this pass
  // looked the class up: the next pass finds it. Once per name and crack, so that a name
  // that the failure's reason misstates cannot restart without end.
  const foundation::Class* existing = registry.lookUpClass(*name);
  if (existing == nullptr || !existing->inheritsFrom(&Morphic::morphicClass()) ||
      std::find(registered_.begin(), registered_.end(), *name) != registered_.end()) {
    return false;
  }
  registered_.push_back(*name);
  return true;
}

}  // namespace arcsift
