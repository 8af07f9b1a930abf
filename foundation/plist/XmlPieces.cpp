// The parse in pieces on several threads (see XmlPieces.h for why it builds the table and the
// faults of the parse on one thread).
#include "foundation/plist/XmlPieces.h"

#include <string.h>  // memmem

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/plist/XmlScalars.h"
#include "foundation/plist/XmlTableBuilder.h"

namespace foundation::xml {
namespace {

bool isAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first occurrence of `indent` followed by '<' and a letter that begins in text[from, to),
// as the offset of its '<'; npos when none does.
std::size_t findCut(std::string_view text, std::string_view indent, std::size_t from,
                    std::size_t to) {
  const std::size_t needle = indent.size() + 1;
  while (from < to) {
    const std::size_t searched = std::min(to + needle, text.size()) - from;
    const void* found = ::memmem(text.data() + from, searched, indent.data(), indent.size());
    if (found == nullptr) return std::string_view::npos;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    if (at >= to) return std::string_view::npos;
    const std::size_t cut = at + indent.size();
    if (cut + 1 < text.size() && text[cut] == '<' && isAsciiLetter(text[cut + 1])) return cut;
    from = at + 1;
  }
  return std::string_view::npos;
}

// Joins the threads it holds when it goes, however the scope is left.
class ThreadGroup {
 public:
  ~ThreadGroup() { joinAll(); }

  void joinAll() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

  // False when no thread could be had: the work is then left to the others.
  template <typename Work>
  bool start(Work& work) noexcept {
    try {
      threads_.emplace_back([&work] { work(); });
      return true;
    } catch (...) {
      return false;
    }
  }

  void reserve(std::size_t count) { threads_.reserve(count); }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace

std::optional<PieceCuts> planCuts(std::span<const std::uint8_t> input,
                                  const XmlParallelism& parallelism, unsigned threads) {
  if (input.size() < parallelism.minimumBytes || !isPlainUtf8(input)) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  auto skipWhitespace = [&](std::size_t at) {
    while (at < text.size() && isXmlWhitespace(text[at])) ++at;
    return at;
  };
  constexpr std::string_view kObjectsKey = "<key>$objects</key>";
  constexpr std::string_view kArray = "<array>";
  const std::size_t key = text.find(kObjectsKey);
  if (key == std::string_view::npos) return std::nullopt;
  const std::size_t keyEnd = key + kObjectsKey.size();
  PieceCuts plan;
  plan.arrayStart = skipWhitespace(keyEnd);
  if (text.substr(plan.arrayStart, kArray.size()) != kArray) return std::nullopt;
  const std::size_t contentStart = plan.arrayStart + kArray.size();
  plan.firstChild = skipWhitespace(contentStart);
  const std::string_view indent = text.substr(contentStart, plan.firstChild - contentStart);
  if (indent.find_first_of("\n\r") == std::string_view::npos) return std::nullopt;
  if (plan.firstChild + 1 >= text.size() || text[plan.firstChild] != '<' ||
      !isAsciiLetter(text[plan.firstChild + 1])) {
    return std::nullopt;
  }
  const std::string closing =
      std::string(text.substr(keyEnd, plan.arrayStart - keyEnd)) + "</array>";
  std::size_t end = text.rfind(closing);
  if (end == std::string_view::npos || end < plan.firstChild) end = text.size();

  // A cut is sought from each target to the next; the last target leaves the tail.
  if (end - plan.firstChild <= parallelism.tailBytes) return std::nullopt;
  const std::size_t lastTarget = end - parallelism.tailBytes;
  const std::size_t spread = lastTarget - plan.firstChild;
  const std::size_t pieceBytes = std::max<std::size_t>(
      1, parallelism.pieceBytes != 0 ? parallelism.pieceBytes : (spread + threads - 1) / threads);
  auto after = [&](std::size_t target) {
    return lastTarget - target > pieceBytes ? target + pieceBytes : lastTarget;
  };
  for (std::size_t target = plan.firstChild;;) {
    target = after(target);
    const std::size_t next = target == lastTarget ? end : after(target);
    const std::size_t cut = findCut(text, indent, target, next);
    if (cut != std::string_view::npos) plan.cuts.push_back(cut);
    if (target == lastTarget) break;
  }
  if (plan.cuts.empty()) return std::nullopt;
  return plan;
}

std::unique_ptr<PropertyListDocument> parseInPieces(std::span<const std::uint8_t> input,
                                                    const PieceCuts& plan, unsigned threads,
                                                    XmlParseOutcome& outcome) {
  const std::size_t count = plan.cuts.size();
  std::unique_ptr<std::optional<TableBuilder>[]> fragments;  // builders stay where they are made
  std::unique_ptr<TableBuilder> builder;
  std::atomic<std::size_t> nextPiece{0};
  std::atomic<bool> failed{false};
  // Takes pieces until none is left. Catches everything: no exception leaves a thread.
  auto work = [&]() noexcept {
    for (;;) {
      const std::size_t piece = nextPiece.fetch_add(1);
      if (piece >= count || failed.load()) return;
      const std::size_t from = piece == 0 ? plan.firstChild : plan.cuts[piece - 1];
      try {
        fragments[piece]
            .emplace(input.subspan(from, plan.cuts[piece] - from), TableBuilder::Part::Fragment)
            .parseFragment();
      } catch (...) {
        failed.store(true);
      }
    }
  };

  ThreadGroup group;
  try {
    fragments = std::make_unique<std::optional<TableBuilder>[]>(count);
    builder = std::make_unique<TableBuilder>(input);
    const unsigned helpers = static_cast<unsigned>(std::min<std::size_t>(threads, count)) - 1;
    group.reserve(helpers);
    for (unsigned i = 0; i < helpers; ++i) {
      if (!group.start(work)) break;  // the others take its pieces
    }
    if (!builder->parseUpTo(plan.arrayStart, plan.firstChild)) failed.store(true);
  } catch (...) {
    failed.store(true);
  }
  work();
  group.joinAll();
  if (failed.load()) return nullptr;
  try {
    for (std::size_t piece = 0; piece < count; ++piece) {
      if (!builder->join(*fragments[piece])) return nullptr;
      fragments[piece].reset();  // its tables go as soon as they are copied
    }
  } catch (...) {
    return nullptr;
  }
  outcome.piecesJoined = count;
  return builder->finishFrom(plan.cuts.back());  // its faults are the document's own
}

}  // namespace foundation::xml
