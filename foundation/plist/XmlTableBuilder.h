// The builder of the XML reader's node table: expat tokenises the bytes, and a SAX builder
// turns the events into the table (XmlNodeTable.h) that the document it returns owns. Nothing
// is recursive: open elements live on an explicit stack, so the nesting of the input never
// decides how deep the C++ stack goes. Entities that a document declares are refused before
// anything could expand them, and nothing is ever fetched from outside the bytes given. Every
// positioned message of the reader is built here. The builder reads the bytes it is given,
// which must outlive it, and owns expat's parser and its tables until it hands them on.
// Internal to the XML reader.
#pragma once

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/plist/ExpatMemory.h"
#include "foundation/plist/PropertyList.h"
#include "foundation/plist/XmlNodeTable.h"
#include "foundation/plist/XmlScalars.h"

namespace foundation::xml {

// A place in the document, for a message.
struct Position {
  XML_Size line = 0;
  XML_Size column = 0;  // as expat counts it, from 0
  // Where asking expat for the line on every element would cost a tenth of the parse, the
  // position is kept as a byte index and turned into line and column only for a message.
  XML_Index byte = -1;
};

// The elements a property list may hold.
enum class Element : std::uint8_t {
  Plist,
  Dict,
  Array,
  Key,
  String,
  Integer,
  Real,
  Date,
  Data,
  True,
  False,
};

// True when the document is UTF-8 (no declaration of another encoding, no byte-order
// mark of UTF-16): line and column can then be counted from a byte index as expat counts
// them, a line break being LF, CR or CR LF, a column one character.
bool isPlainUtf8(std::span<const std::uint8_t> input);

// Frees a parser under the memory it was made with.
struct ParserDeleter {
  ExpatMemory* memory;
  void operator()(XML_Parser parser) const {
    const ExpatMemory::Use use(*memory);
    XML_ParserFree(parser);
  }
};

// One open element. Containers collect the ids of their finished children on the pending
// stack from `mark` on; strings and keys collect text in the byte buffer from `mark` on;
// other scalars collect text in the scratch string.
//
// Only the root element (<plist>, or a fragment's wrapper) and the open scalar are kept as
// frames. An open container keeps its frame in its own node, whose word and length the
// container fills only when it ends: the word holds its mark, the length the node of the
// container that holds it (`kNoNode` for the root element). Every level of nesting then
// costs the table its node and nothing more.
struct Frame {
  Element element;
  std::uint32_t node;  // unused for <plist>
  std::size_t mark;
  Position start;
};

// Turns expat's events into the node table. A handler that finds a fault throws; the
// trampoline catches it, stops expat and `parse` rethrows once control is back in C++ code
// of ours, so no exception ever unwinds through expat.
//
// A builder parses a whole document (`build`), or one of the parts of a parse on several
// threads (see XmlPieces.h): a fragment, the run of elements between two cuts of the
// big array, parsed inside a wrapper element that makes no node; or the document less the
// fragments, parsed up to the array's first element (`parseUpTo`), then given the
// fragments' tables in file order (`join`), then parsed on from the last cut (`finishFrom`).
class TableBuilder {
 public:
  enum class Part { Document, Fragment };

  explicit TableBuilder(std::span<const std::uint8_t> bytes, Part part = Part::Document)
      : input_(bytes), fragment_(part == Part::Fragment), parser_(nullptr, {&memory_}) {}
  TableBuilder(const TableBuilder&) = delete;
  TableBuilder& operator=(const TableBuilder&) = delete;

  // `consumed`, when set, is called with N after each piece given to expat: the builder and
  // expat then need none of the first N bytes but for messages, which may read them again.
  std::unique_ptr<PropertyListDocument> build(
      const std::function<void(std::size_t)>& consumed = {});

  // Parses the fragment, closing every element it opens: afterwards `pending_` holds the
  // ids of its top-level values. Throws what the whole parse would throw, or less.
  void parseFragment();

  // Parses the document up to `firstChild`, the offset of the first element of the array
  // whose start tag is at `arrayStart`; true when that array is then open as a value of the
  // root dictionary, with nothing in it yet.
  bool parseUpTo(std::size_t arrayStart, std::size_t firstChild);

  // Appends a parsed fragment's tables, renumbered as though this builder had parsed its
  // text; false when the joined table would outgrow the node ids.
  bool join(const TableBuilder& fragment);

  // Parses the rest of the document from `offset`, a cut after the last joined fragment.
  std::unique_ptr<PropertyListDocument> finishFrom(std::size_t offset);

 private:
  // A fragment's wrapper: any name will do, since the wrapper makes no node, and a fragment
  // that closes it early fails on the second end tag.
  static constexpr std::string_view kWrapperStart = "<fragment>";
  static constexpr std::string_view kWrapperEnd = "</fragment>";

  void begin();

  // Feeds input_[from, to) to expat, the end of the document when `last`.
  void parse(std::size_t from, std::size_t to, bool last);

  void feed(const char* text, std::size_t length, bool last);

  std::unique_ptr<PropertyListDocument> finish();

  // Expat's callbacks: each forwards its event to the handler below, catching what it throws.
  struct Events;

  Position here() const;

  static constexpr std::uint32_t kNoNode = UINT32_MAX;

  // The frame of the innermost open element, which must exist.
  Frame innermost() const;

  // The frame of the open container `node`.
  Frame containerFrame(std::uint32_t node) const;

  Position resolve(Position where) const;

  PropertyListError errorAt(Position where, std::string_view what) const;

  void entityDeclaration(std::string_view name, bool isParameter);

  // `owner`: the element whose attribute is declared, else nullptr.
  void declaration(const char* kind, const XML_Char* name, const XML_Char* owner);

  void skippedEntity(std::string_view name, bool isParameter);

  void startElement(const XML_Char* rawName, const XML_Char** attributes);

  void checkVersion(const XML_Char** attributes, Position start);

  std::uint32_t addNode(NodeKind kind);

  PropertyListError tooLarge() const;

  std::uint32_t narrowLength(std::size_t length) const;

  std::string_view textOf(std::uint32_t node) const;

  void text(std::string_view text);

  PropertyListError badPadding(const Frame& frame) const;

  void endElement();

  // Refuses the open scalar as soon as its text is known to be no value and the message to
  // be final (the text quoted is longer than a message shows): a scalar never holds more
  // than `ScalarText::kKept` bytes of text, and a long wrong one is not read to its end.
  void refuseScalarEarly(const Frame& frame) const;

  PropertyListError notAnInteger(const Frame& frame) const;

  PropertyListError notADate(const Frame& frame) const;

  void finishInteger(const Frame& frame, Node& node);

  void finishReal(const Frame& frame, Node& node);

  // A dictionary whose only pair is CF$UID → a non-negative integer is a UID. Its key and
  // integer nodes stay in the table, unreferenced.
  bool becomeUid(const Frame& frame);

  void finishContainer(const Frame& frame);

  std::span<const std::uint8_t> input_;
  bool fragment_;
  const std::function<void(std::size_t)>* consumed_ = nullptr;
  ExpatMemory memory_;  // outlives the parser
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser_;
  bool countsPositionsItself_ = false;
  std::size_t parsedUpTo_ = 0;  // the bytes given to expat before the fragments were joined
  XML_Index skipped_ = 0;       // the fragments' bytes, which expat did not see
  std::exception_ptr failure_;
  std::uint32_t events_ = 0;  // counts towards the next poll for an interruption

  GrowingArray<Node> nodes_;
  GrowingArray<std::uint32_t> children_;
  GrowingArray<std::uint8_t> bytes_;
  std::optional<std::uint32_t> root_;

  // The open elements, innermost last: the root element's frame, the open containers (a
  // chain through their nodes from `open_`), the open scalar's frame.
  Frame rootFrame_{};
  bool rootOpen_ = false;
  std::uint32_t open_ = kNoNode;
  std::size_t openContainers_ = 0;
  Frame scalarFrame_{};
  bool scalarOpen_ = false;
  Position lastStart_;  // of the element started last

  GrowingArray<std::uint32_t> pending_;  // finished children of the open containers
  ScalarText scalar_;                    // text of the open <integer>, <real> or <date>
  Base64Decoder base64_;                 // state of the open <data>
};

}  // namespace foundation::xml
