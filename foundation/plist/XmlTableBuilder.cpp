// The expat builder of the node table (see XmlTableBuilder.h).
#include "foundation/plist/XmlTableBuilder.h"

#include <expat.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/plist/PropertyList.h"
#include "foundation/runtime/Interruption.h"

namespace foundation::xml {
namespace {

// Every positioned message of this reader is built here.
PropertyListError positionedError(Position where, std::string_view what) {
  // Columns are held counted from 0, as expat gives them, and shown counted from 1.
  return PropertyListError("line " + std::to_string(where.line) + ", column " +
                           std::to_string(where.column + 1) + ": " + std::string(what));
}

// `text` in double quotes for a message: at most `kQuotedBytes` bytes, cut on a character
// boundary, with quotes, backslashes and control bytes escaped. What it shows of a text
// longer than that is decided by the text's first `kQuotedBytes` + 1 bytes.
constexpr std::size_t kQuotedBytes = 40;
// ScalarText keeps only the front of a long text. It must keep more than a message looks at, or
// the message would differ from one made of the full text.
static_assert(ScalarText::kKept > kQuotedBytes);

std::string quoted(std::string_view text) {
  constexpr std::size_t kLimit = kQuotedBytes;
  bool cut = false;
  if (text.size() > kLimit) {
    // `text[end]` is the first byte to be dropped. If it continues a UTF-8 character, the cut
    // moves back to that character's start: a two-byte character at bytes 39 and 40 is left out
    // whole.
    std::size_t end = kLimit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
    cut = true;
  }
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  out += cut ? "...\"" : "\"";
  return out;
}

// Each element the reader knows, with the kind of node it makes (<plist> makes none).
struct ElementName {
  std::string_view name;
  Element element;
  NodeKind kind;
};

constexpr std::array<ElementName, 11> kElements = {{
    {"plist", Element::Plist, NodeKind::Null},
    {"dict", Element::Dict, NodeKind::Dictionary},
    {"array", Element::Array, NodeKind::Array},
    {"key", Element::Key, NodeKind::String},
    {"string", Element::String, NodeKind::String},
    {"integer", Element::Integer, NodeKind::Integer},
    {"real", Element::Real, NodeKind::Real},
    {"date", Element::Date, NodeKind::Date},
    {"data", Element::Data, NodeKind::Data},
    {"true", Element::True, NodeKind::Boolean},
    {"false", Element::False, NodeKind::Boolean},
}};

std::optional<Element> elementNamed(std::string_view name) {
  for (const auto& entry : kElements) {
    if (entry.name == name) return entry.element;
  }
  return std::nullopt;
}

// `entryFor` indexes the table by the enumerator, so a misplaced row would give an element
// another's name and node kind. This stops the build instead.
static_assert(
    [] {
      for (std::size_t i = 0; i < kElements.size(); ++i) {
        if (static_cast<std::size_t>(kElements[i].element) != i) return false;
      }
      return true;
    }(),
    "kElements must list the elements in the order of Element");

const ElementName& entryFor(Element element) {
  return kElements[static_cast<std::size_t>(element)];
}

std::string elementTag(Element element) {
  return "<" + std::string(entryFor(element).name) + ">";
}

// A name from the file, bracketed for a message.
std::string nameTag(std::string_view name) {
  // Reuses the escaping and shortening of `quoted`, then takes off the first and last byte, its
  // quotes. An overlong name thus ends in "...>".
  const std::string text = quoted(name);  // at least the two quotes
  std::string tag(1, '<');
  tag.append(text, 1, text.size() - 2);
  tag += '>';
  return tag;
}

bool isContainer(Element element) {
  return element == Element::Plist || element == Element::Dict || element == Element::Array;
}

}  // namespace

// True when the document is UTF-8 (no declaration of another encoding, no byte-order
// mark of UTF-16): line and column can then be counted from a byte index as expat counts
// them, a line break being LF, CR or CR LF, a column one character.
bool isPlainUtf8(std::span<const std::uint8_t> input) {
  std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  // UTF-16 without a byte-order mark starts with '<' and a zero byte (little-endian) or the
  // other way round; expat recognises both.
  if (!text.starts_with("<") || (text.size() >= 2 && text[1] == '\0')) return false;
  // A document without a declaration is UTF-8 by the rules of XML.
  if (!text.starts_with("<?xml")) return true;
  std::string_view declaration = text.substr(0, text.find("?>"));
  std::size_t at = declaration.find("encoding");
  // The same holds for a declaration that names no encoding.
  if (at == std::string_view::npos) return true;
  std::string_view rest = declaration.substr(at + 8);
  std::size_t quote = rest.find_first_of("\"'");
  if (quote == std::string_view::npos) return false;
  // Exactly the five bytes after the opening quote are compared, and the return below asks for the
  // same quote right after them, so a longer name that begins with "utf-8" does not match. A false
  // answer only makes `here` ask expat for line and column.
  std::string_view name = rest.substr(quote + 1, 5);
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  std::string folded;
  for (char c : name) folded += lower(c);
  return folded == "utf-8" && rest.size() > quote + 6 && rest[quote + 6] == rest[quote];
}

// The functions expat calls. Each turns expat's arguments into those of a builder method and goes
// through `trampoline`, the one place where events are counted and exceptions caught.
struct TableBuilder::Events {
  template <auto Handler, typename... Args>
  static void trampoline(void* self, Args... args) {
    // The pointer is the one `begin` gave to XML_SetUserData, so that must be the builder itself.
    auto& builder = *static_cast<TableBuilder*>(self);
    if (builder.failure_) return;  // expat may still report an event or two after a stop
    // An exception must not unwind through expat's C frames. It is kept in `failure_`, the parser
    // is stopped, and `feed` throws it again once XML_Parse has returned.
    try {
      // Polled at every 4096th event, which keeps the cost small. It stands inside the try block,
      // so an exception from it travels the same way as a parse fault.
      if ((++builder.events_ & 4095) == 0) pollInterruption();
      (builder.*Handler)(args...);
    } catch (...) {
      builder.failure_ = std::current_exception();
      // XML_FALSE makes the stop final: this parser cannot be resumed.
      XML_StopParser(builder.parser_.get(), XML_FALSE);
    }
  }

  static void XMLCALL onStart(void* self, const XML_Char* name, const XML_Char** attributes) {
    trampoline<&TableBuilder::startElement>(self, name, attributes);
  }
  static void XMLCALL onEnd(void* self, const XML_Char* /*name*/) {
    trampoline<&TableBuilder::endElement>(self);
  }
  static void XMLCALL onText(void* self, const XML_Char* text, int length) {
    // Expat's text has no terminating zero, so its length has to go with it.
    trampoline<&TableBuilder::text>(self, std::string_view(text, static_cast<std::size_t>(length)));
  }
  static void XMLCALL onEntityDeclaration(void* self, const XML_Char* name, int isParameter,
                                          const XML_Char* /*value*/, int /*valueLength*/,
                                          const XML_Char* /*base*/, const XML_Char* /*systemId*/,
                                          const XML_Char* /*publicId*/,
                                          const XML_Char* /*notation*/) {
    trampoline<&TableBuilder::entityDeclaration>(self, std::string_view(name), isParameter != 0);
  }
  // A property list needs nothing from a document type: any declaration in the internal
  // subset is refused at once, before expat could spend work on it (default attributes
  // applied to every element, declarations checked against each other).
  static void XMLCALL onElementDeclaration(void* self, const XML_Char* name, XML_Content* model) {
    // The handler owns the model and must free it. That happens ahead of `trampoline`, which may
    // return at once after an earlier failure.
    XML_FreeContentModel(static_cast<TableBuilder*>(self)->parser_.get(), model);
    trampoline<&TableBuilder::declaration>(self, "element", name,
                                           static_cast<const XML_Char*>(nullptr));
  }
  static void XMLCALL onAttributeDeclaration(void* self, const XML_Char* element,
                                             const XML_Char* attribute, const XML_Char* /*type*/,
                                             const XML_Char* /*value*/, int /*required*/) {
    trampoline<&TableBuilder::declaration>(self, "attribute", attribute, element);
  }
  static void XMLCALL onNotationDeclaration(void* self, const XML_Char* name,
                                            const XML_Char* /*base*/, const XML_Char* /*systemId*/,
                                            const XML_Char* /*publicId*/) {
    trampoline<&TableBuilder::declaration>(self, "notation", name,
                                           static_cast<const XML_Char*>(nullptr));
  }
  static void XMLCALL onSkippedEntity(void* self, const XML_Char* name, int isParameter) {
    trampoline<&TableBuilder::skippedEntity>(self, std::string_view(name), isParameter != 0);
  }
};

// The whole document on one thread: set up the parser, feed it everything, hand over the tables.
std::unique_ptr<PropertyListDocument> TableBuilder::build(
    const std::function<void(std::size_t)>& consumed) {
  if (consumed) consumed_ = &consumed;
  begin();
  parse(0, input_.size(), true);
  consumed_ = nullptr;
  return finish();
}

// Wraps the piece in an element of its own, so that expat sees one well-formed document. The
// values at the top of the piece stay in `pending_`, where `join` picks them up.
void TableBuilder::parseFragment() {
  begin();
  feed(kWrapperStart.data(), kWrapperStart.size(), false);
  parse(0, input_.size(), false);
  feed(kWrapperEnd.data(), kWrapperEnd.size(), true);
  parser_.reset();  // expat's buffers go before the tables are joined
}

// The first part of a piecewise parse. False means the state at `firstChild` is not the one the
// cuts assume, and the pieces cannot be joined to it.
bool TableBuilder::parseUpTo(std::size_t arrayStart, std::size_t firstChild) {
  begin();
  // Not marked as last, so expat keeps its state with the elements still open, and `finishFrom`
  // can go on with the same parser.
  parse(0, firstChild, false);
  parsedUpTo_ = firstChild;
  // Two open containers are the root dictionary and the array in it; a deeper array would make it
  // three or more.
  if (!rootOpen_ || rootFrame_.element != Element::Plist || scalarOpen_ || openContainers_ != 2) {
    return false;
  }
  const Frame array = containerFrame(open_);
  // While a container is open, its node's length holds the id of the container around it, here
  // that of the array's parent.
  const Frame dictionary = containerFrame(nodes_[open_].length);
  // The array is the node made last, so the start tag met last is its own.
  return array.element == Element::Array && dictionary.element == Element::Dict &&
         lastStart_.byte == static_cast<XML_Index>(arrayStart) &&
         array.node + std::size_t{1} == nodes_.size() && pending_.size() == array.mark;
}

// Appends a fragment's tables and shifts every reference in them by the sizes the tables had
// before. Fragments must be joined in file order, since that order becomes the order of the
// array's elements and of the node ids.
bool TableBuilder::join(const TableBuilder& fragment) {
  const std::size_t nodeBase = nodes_.size();
  const std::size_t childBase = children_.size();
  const std::size_t byteBase = bytes_.size();
  // The sum may not pass 2^32 - 1 nodes, the limit `addNode` also keeps. Written as a subtraction
  // so that it cannot overflow, and tested before any table changes.
  if (fragment.nodes_.size() > std::numeric_limits<std::uint32_t>::max() - nodeBase) return false;
  nodes_.append(fragment.nodes_.data(), fragment.nodes_.size());
  for (Node* node = nodes_.begin() + nodeBase; node != nodes_.end(); ++node) {
    // What `word` means depends on the kind: an offset into the children, an offset into the
    // bytes, or the value itself. Only offsets move; shifting an integer, real, date or UID would
    // change its value.
    switch (node->kind) {
      case NodeKind::Array:
      case NodeKind::Dictionary:
        node->word += childBase;
        break;
      case NodeKind::String:
      case NodeKind::Data:
        node->word += byteBase;
        break;
      default:
        break;
    }
  }
  const auto base = static_cast<std::uint32_t>(nodeBase);
  // The children are node ids, so they move by the node base: with 100 nodes already here, child 3
  // of the fragment becomes 103.
  children_.append(fragment.children_.data(), fragment.children_.size());
  for (std::uint32_t* child = children_.begin() + childBase; child != children_.end(); ++child) {
    *child += base;
  }
  bytes_.append(fragment.bytes_.data(), fragment.bytes_.size());
  // The fragment's top-level values become finished children of the array still open here.
  // `finishContainer` collects them at the array's end tag, just as if they had been parsed in
  // place.
  for (std::uint32_t value : fragment.pending_) pending_.push_back(value + base);
  return true;
}

// Expat counts only the bytes it is fed. If it had 1,000 bytes and goes on at offset 9,000,
// `skipped_` is 8,000, and its index 1,200 stands for byte 9,200 of the document.
std::unique_ptr<PropertyListDocument> TableBuilder::finishFrom(std::size_t offset) {
  skipped_ = static_cast<XML_Index>(offset - parsedUpTo_);
  parse(offset, input_.size(), true);
  return finish();
}

void TableBuilder::begin() {
  countsPositionsItself_ = fragment_ || isPlainUtf8(input_);
  {
    const ExpatMemory::Use use(memory_);
    parser_.reset(
        XML_ParserCreate_MM(fragment_ ? "UTF-8" : nullptr, &ExpatMemory::suite(), nullptr));
  }
  if (!parser_) throw std::bad_alloc();
  XML_Parser parser = parser_.get();
  XML_SetUserData(parser, this);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_SetElementHandler(parser, &Events::onStart, &Events::onEnd);
  XML_SetCharacterDataHandler(parser, &Events::onText);
  XML_SetEntityDeclHandler(parser, &Events::onEntityDeclaration);
  XML_SetElementDeclHandler(parser, &Events::onElementDeclaration);
  XML_SetAttlistDeclHandler(parser, &Events::onAttributeDeclaration);
  XML_SetNotationDeclHandler(parser, &Events::onNotationDeclaration);
  // Expat may skip an undefined entity instead of failing, as when a document names an external
  // subset that was not read. Without this handler the reference would silently vanish from the
  // text.
  XML_SetSkippedEntityHandler(parser, &Events::onSkippedEntity);

  // Room for the usual density of a property list (a node for every 16 bytes or so), so
  // that the tables rarely move while they fill. Capacity that is never filled is never
  // touched, and costs no memory.
  nodes_.reserve(input_.size() / 16 + 16);
  children_.reserve(input_.size() / 16 + 16);
  bytes_.reserve(input_.size() / 8 + 64);
}

void TableBuilder::parse(std::size_t from, std::size_t to, bool last) {
  // Pieces of a mebibyte: one piece for the whole file would spare expat its position
  // bookkeeping at each piece's end (a tenth of the parse), but costs a third more memory.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::size_t offset = from;
  // The body runs at least once, so that an empty input still reaches expat as a last, empty chunk
  // and is reported as a document without an element.
  do {
    const std::size_t length = std::min(kChunk, to - offset);
    // An empty span may have a null pointer, so expat is given an empty string instead.
    const char* chunk = input_.empty() ? "" : reinterpret_cast<const char*>(input_.data()) + offset;
    // Only the chunk that reaches `to` may be marked last; an earlier mark would make expat treat
    // the rest as missing.
    feed(chunk, length, last && offset + length == to);
    offset += length;
    if (consumed_ != nullptr) (*consumed_)(offset);
  } while (offset < to);
}

void TableBuilder::feed(const char* text, std::size_t length, bool last) {
  XML_Status status;
  {
    const ExpatMemory::Use use(memory_);
    // The cast to int loses nothing: `parse` sends at most a mebibyte at a time, and the wrapper's
    // tags are the only other text.
    status = XML_Parse(parser_.get(), text, static_cast<int>(length), last);
  }
  // Looked at before the status, because a stopped parser also returns an error, and that would
  // hide the fault that caused the stop.
  if (failure_) std::rethrow_exception(failure_);
  if (status != XML_STATUS_OK) {
    const XML_Error error = XML_GetErrorCode(parser_.get());
    // Memory, not the document, ran out: reported as every other shortage is.
    if (error == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
    throw errorAt(here(), XML_ErrorString(error));
  }
}

// `root_` is set only by the end tag of <plist>. The tables are moved out, so the builder has
// nothing left to give afterwards.
std::unique_ptr<PropertyListDocument> TableBuilder::finish() {
  if (!root_) throw PropertyListError("no <plist> value");
  return documentOverTable(std::move(nodes_), std::move(children_), std::move(bytes_), *root_);
}

// Called at every start tag, so it takes only the byte index when it can. Counting lines is left
// to `resolve`, which runs only when a message is built.
Position TableBuilder::here() const {
  if (countsPositionsItself_) {
    const XML_Index byte = XML_GetCurrentByteIndex(parser_.get());
    // A negative index means that expat has no position. It stays negative rather than being
    // shifted into one that looks real.
    return Position{0, 0, byte < 0 ? byte : byte + skipped_};
  }
  return Position{XML_GetCurrentLineNumber(parser_.get()),
                  XML_GetCurrentColumnNumber(parser_.get())};
}

// An open container needs no stack entry, because its node holds the frame: `word` is its mark in
// `pending_` and `length` the link outward. The start position is not kept, so the frame's own is
// empty.
Frame TableBuilder::containerFrame(std::uint32_t node) const {
  const Node& open = nodes_[node];
  const Element element = open.kind == NodeKind::Array ? Element::Array : Element::Dict;
  return Frame{element, node, static_cast<std::size_t>(open.word), Position{}};
}

// The order matters: an open scalar lies inside any open container, and a container inside the
// root.
Frame TableBuilder::innermost() const {
  if (scalarOpen_) return scalarFrame_;
  if (open_ != kNoNode) return containerFrame(open_);
  return rootFrame_;
}

// Turns a byte offset into line and column by reading the input from its start. A position without
// an offset already has both and comes back unchanged.
Position TableBuilder::resolve(Position where) const {
  if (where.byte < 0) return where;
  Position resolved{1, 0, -1};
  std::size_t end = std::min<std::size_t>(static_cast<std::size_t>(where.byte), input_.size());
  for (std::size_t i = 0; i < end; ++i) {
    std::uint8_t byte = input_[i];
    if (byte == '\n' || byte == '\r') {
      ++resolved.line;
      resolved.column = 0;
      if (byte == '\r' && i + 1 < end && input_[i + 1] == '\n') ++i;
    } else if ((byte & 0xC0) != 0x80) {
      // Continuation bytes are passed over, so a character of several bytes counts as one column.
      ++resolved.column;
    }
  }
  return resolved;
}

PropertyListError TableBuilder::errorAt(Position where, std::string_view what) const {
  return positionedError(resolve(where), what);
}

// The '%' sets a parameter entity apart from a general one in the message, as in the document's
// own syntax.
void TableBuilder::entityDeclaration(std::string_view name, bool isParameter) {
  throw errorAt(here(), "the document declares entity " +
                            quoted(std::string(isParameter ? "%" : "") + std::string(name)) +
                            "; entity declarations are refused");
}

// `owner` is the element an attribute is declared for and null for the other kinds of declaration.
void TableBuilder::declaration(const char* kind, const XML_Char* name, const XML_Char* owner) {
  std::string declared = std::string(kind) + " " + quoted(name);
  if (owner != nullptr) declared += " of " + nameTag(owner);
  throw errorAt(here(),
                "the document declares " + declared + "; " + kind + " declarations are refused");
}

void TableBuilder::skippedEntity(std::string_view name, bool isParameter) {
  throw errorAt(here(), "reference to undefined entity " +
                            quoted(std::string(isParameter ? "%" : "") + std::string(name)));
}

// Checks the element against its parent before making a node, then opens it either as a container
// or as the one scalar. Nothing becomes a child of the parent until `endElement`.
void TableBuilder::startElement(const XML_Char* rawName, const XML_Char** attributes) {
  const std::string_view name(rawName);
  const Position start = here();
  const std::optional<Element> found = elementNamed(name);
  // Kept for `parseUpTo`, which compares it with the place where the array is expected to start.
  lastStart_ = start;
  if (!rootOpen_) {
    if (fragment_) {  // the wrapper: an array that makes no node
      // Calling the wrapper an array gives the piece an array's grammar: any number of values, no
      // bare <key>, and no text but white space.
      rootFrame_ = Frame{Element::Array, 0, pending_.size(), start};
      rootOpen_ = true;
      return;
    }
    // An unknown name gives an empty optional, which also differs from Plist, so it gets the
    // message about the root.
    if (found != Element::Plist) {
      throw errorAt(start, "the root element is " + nameTag(name) + ", not <plist>");
    }
    checkVersion(attributes, start);
    rootFrame_ = Frame{Element::Plist, 0, pending_.size(), start};
    rootOpen_ = true;
    return;
  }
  if (!found) throw errorAt(start, "unknown element " + nameTag(name));
  const Element element = *found;
  const Frame parent = innermost();
  if (!isContainer(parent.element)) {
    throw errorAt(start, elementTag(parent.element) + " cannot hold an element " + nameTag(name));
  }
  if (element == Element::Plist) throw errorAt(start, "<plist> may only be the root element");
  // Counts the parent's finished children. A nested container has taken its own children off
  // `pending_` by then and left just its own id.
  const std::size_t siblings = pending_.size() - parent.mark;
  switch (parent.element) {
    case Element::Plist:
      if (siblings != 0) throw errorAt(start, "<plist> holds a second value " + nameTag(name));
      if (element == Element::Key) throw errorAt(start, "<key> outside a <dict>");
      break;
    case Element::Array:
      if (element == Element::Key) throw errorAt(start, "<key> outside a <dict>");
      break;
    default:  // Element::Dict
      // In a dictionary an even count means that a key is due, an odd one its value. After
      // <key>a</key> the count is 1, so another <key> leaves "a" without a value.
      if (siblings % 2 == 0 && element != Element::Key) {
        throw errorAt(start, "<dict> expects a <key>, found " + nameTag(name));
      }
      if (siblings % 2 == 1 && element == Element::Key) {
        throw errorAt(start, "key " + quoted(textOf(pending_.back())) + " has no value");
      }
      break;
  }

  // The node is made at the start tag, so ids follow the order of start tags and a container's id
  // is lower than those of its contents.
  const std::uint32_t node = addNode(entryFor(element).kind);
  std::size_t mark = 0;
  switch (element) {
    case Element::Dict:
    case Element::Array:
      // Both fields are on loan while the container is open: `word` marks where its children begin
      // in `pending_`, `length` links to the container around it. `finishContainer` or `becomeUid`
      // puts the final values in.
      nodes_[node].word = pending_.size();
      nodes_[node].length = open_;
      open_ = node;
      ++openContainers_;
      return;
    case Element::Key:
    case Element::String:
      // The text will be the bytes from here to the table's end at the end tag. That holds because
      // a scalar admits no element inside, so nothing else is appended meanwhile.
      mark = bytes_.size();
      break;
    case Element::Data:
      mark = bytes_.size();
      base64_.reset();
      break;
    case Element::True:
    case Element::False:
      // The value is settled by the tag alone. The element is still opened as a scalar, so that
      // `text` can refuse any content in it.
      nodes_[node].flag = element == Element::True;
      break;
    default:
      scalar_.reset(element == Element::Integer);
      break;
  }
  scalarFrame_ = Frame{element, node, mark, start};
  scalarOpen_ = true;
}

// The attributes come as name and value in turn, ended by a null name. A missing version is
// accepted, and other attributes are ignored.
void TableBuilder::checkVersion(const XML_Char** attributes, Position start) {
  for (const XML_Char** attribute = attributes; attribute[0] != nullptr; attribute += 2) {
    if (std::string_view(attribute[0]) == "version" && std::string_view(attribute[1]) != "1.0") {
      throw errorAt(start, "<plist> has version " + quoted(attribute[1]) + ", not \"1.0\"");
    }
  }
}

// At most 2^32 - 1 nodes are made, so the largest id is 2^32 - 2.
std::uint32_t TableBuilder::addNode(NodeKind kind) {
  if (nodes_.size() >= std::numeric_limits<std::uint32_t>::max()) throw tooLarge();
  Node node;
  node.kind = kind;
  nodes_.push_back(node);
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

PropertyListError TableBuilder::tooLarge() const {
  return errorAt(here(), "the document is too large for this reader");
}

std::uint32_t TableBuilder::narrowLength(std::size_t length) const {
  if (length > std::numeric_limits<std::uint32_t>::max()) throw tooLarge();
  return static_cast<std::uint32_t>(length);
}

// The view points into `bytes_` and holds only until that table grows or is moved away.
std::string_view TableBuilder::textOf(std::uint32_t node) const {
  const Node& n = nodes_[node];
  return std::string_view(reinterpret_cast<const char*>(bytes_.data()) + n.word, n.length);
}

// Expat may deliver the text of one element in several calls. Each branch therefore either appends
// to a running state or checks something that holds for each part by itself.
void TableBuilder::text(std::string_view text) {
  if (!rootOpen_) return;  // expat reports no text outside the root element
  if (!scalarOpen_) {      // a container's: white space between its elements
    if (!isAllWhitespace(text)) {
      throw errorAt(here(), elementTag(innermost().element) + " holds text " +
                                quoted(trimWhitespace(text)) + ", not an element");
    }
    return;
  }
  const Frame& frame = scalarFrame_;
  switch (frame.element) {
    case Element::Key:
    case Element::String:
      bytes_.append(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      break;
    case Element::Integer:
    case Element::Real:
    case Element::Date:
      scalar_.append(text);
      // Asked after each part, so that a hopeless scalar is refused without reading the rest of
      // it.
      refuseScalarEarly(frame);
      break;
    case Element::Data: {
      std::size_t badAt = 0;
      const auto problem = base64_.feed(text, bytes_, badAt);
      if (problem == Base64Decoder::Problem::BadCharacter) {
        // Takes in the continuation bytes that follow, so the message quotes a whole character and
        // not the first byte of one.
        std::size_t end = badAt + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        throw errorAt(frame.start, "<data> holds " + quoted(text.substr(badAt, end - badAt)) +
                                       ", not a base64 character");
      }
      if (problem == Base64Decoder::Problem::BadPadding) throw badPadding(frame);
      break;
    }
    case Element::True:
    case Element::False:
      if (!isAllWhitespace(text)) {
        throw errorAt(frame.start, elementTag(frame.element) + " holds text " +
                                       quoted(trimWhitespace(text)) + ", but must be empty");
      }
      break;
    default:  // containers, answered above
      break;
  }
}

PropertyListError TableBuilder::badPadding(const Frame& frame) const {
  return errorAt(frame.start, "<data> has bad base64 padding");
}

// No name is needed, since expat has already matched the end tag with its start tag. The innermost
// open thing is closed, its node completed, and its id handed to the parent.
void TableBuilder::endElement() {
  Frame frame;
  if (scalarOpen_) {
    frame = scalarFrame_;
    scalarOpen_ = false;
  } else if (open_ != kNoNode) {
    frame = containerFrame(open_);
    // The link must be read before the node is completed below, because completing it overwrites
    // `length`.
    open_ = nodes_[open_].length;
    --openContainers_;
  } else {  // <plist>, or a fragment's wrapper, which leaves its values pending
    frame = rootFrame_;
    rootOpen_ = false;
    if (fragment_) return;
    if (pending_.size() == frame.mark) throw errorAt(frame.start, "<plist> holds no value");
    // There is exactly one value here: the test above rules out none, and `startElement` refuses a
    // second.
    root_ = pending_.back();
    pending_.pop_back();
    return;
  }
  Node& node = nodes_[frame.node];
  switch (frame.element) {
    case Element::Plist:
      break;
    case Element::Array:
      finishContainer(frame);
      break;
    case Element::Dict:
      // An odd count means that the last key was never followed by a value.
      if ((pending_.size() - frame.mark) % 2 != 0) {
        throw errorAt(here(), "key " + quoted(textOf(pending_.back())) + " has no value");
      }
      // Tried first, while the pair is still in `pending_`; `finishContainer` would move it into
      // the child table.
      if (!becomeUid(frame)) finishContainer(frame);
      break;
    case Element::Key:
    case Element::String:
    case Element::Data:
      // Padding can be judged only now, as more text might have completed the group. A text
      // without any characters passes and gives empty data.
      if (frame.element == Element::Data && base64_.finish() != Base64Decoder::Problem::None) {
        throw badPadding(frame);
      }
      node.word = frame.mark;
      node.length = narrowLength(bytes_.size() - frame.mark);
      break;
    case Element::Integer:
      finishInteger(frame, node);
      break;
    case Element::Real:
      finishReal(frame, node);
      break;
    case Element::Date: {
      const std::optional<double> seconds = parseDate(scalar_.trimmed());
      if (!seconds) throw notADate(frame);
      node.word = std::bit_cast<std::uint64_t>(*seconds);
      break;
    }
    case Element::True:
    case Element::False:
      break;
  }
  // Done last, after a container has removed its children, so the parent sees one entry for the
  // whole subtree.
  pending_.push_back(frame.node);
}

// Refuses a scalar early only when the message can no longer change. Past 40 bytes `quoted` shows
// the same front whatever follows, so the result does not depend on how the text was split.
void TableBuilder::refuseScalarEarly(const Frame& frame) const {
  const std::size_t length = scalar_.trimmedLength();
  switch (frame.element) {
    case Element::Integer:
      // A shorter spoiled integer waits for its end tag, so that it is quoted in full. Length
      // alone is no fault, because leading zeros are allowed, and neither is overflow, since a
      // later bad character would change the message.
      if (length > kQuotedBytes && scalar_.digits().spoiled()) throw notAnInteger(frame);
      break;
    case Element::Date:  // a date is 20 characters
      if (length > kQuotedBytes) throw notADate(frame);
      break;
    default:  // Element::Real
      // This bound also means that a real which gets as far as `parseReal` was kept whole.
      if (length > kMaxRealBytes) {
        throw errorAt(frame.start, "<real> holds " + quoted(scalar_.trimmed()) +
                                       ", longer than the " + std::to_string(kMaxRealBytes) +
                                       " bytes a real may take");
      }
      break;
  }
}

PropertyListError TableBuilder::notAnInteger(const Frame& frame) const {
  return errorAt(frame.start, "<integer> holds " + quoted(scalar_.trimmed()) + ", not an integer");
}

PropertyListError TableBuilder::notADate(const Frame& frame) const {
  return errorAt(frame.start, "<date> holds " + quoted(scalar_.trimmed()) +
                                  ", not a date of the form YYYY-MM-DDTHH:MM:SSZ");
}

// The digits were read as they arrived, so the kept text serves only the messages. A number with
// more than 2,048 leading zeros still gets its right value.
void TableBuilder::finishInteger(const Frame& frame, Node& node) {
  const std::string_view digits = scalar_.trimmed();
  IntegerValue value;
  switch (scalar_.digits().finish(value)) {
    case IntegerProblem::NotAnInteger:
      throw notAnInteger(frame);
    case IntegerProblem::TooLarge:
      throw errorAt(frame.start,
                    "<integer> holds " + quoted(digits) + ", which does not fit in 64 bits");
    case IntegerProblem::None:
      break;
  }
  // A negative number is stored in two's complement with the flag clear; the flag is set only for
  // values above 2^63 - 1.
  node.word = value.bits;
  node.flag = value.isUnsigned;
}

void TableBuilder::finishReal(const Frame& frame, Node& node) {
  const std::string_view number = scalar_.trimmed();
  double value = 0;
  switch (parseReal(number, value)) {
    case RealProblem::NotAReal:
      throw errorAt(frame.start, "<real> holds " + quoted(number) + ", not a real number");
    case RealProblem::OutOfRange:
      throw errorAt(frame.start,
                    "<real> holds " + quoted(number) + ", beyond the range of a double");
    case RealProblem::None:
      break;
  }
  node.word = std::bit_cast<std::uint64_t>(value);
}

// A dictionary holding just the key "CF$UID" and a non-negative integer is how XML writes a UID.
// On any mismatch it returns false with nothing changed, and the dictionary stays an ordinary one.
bool TableBuilder::becomeUid(const Frame& frame) {
  if (pending_.size() - frame.mark != 2) return false;
  const Node& keyNode = nodes_[pending_[frame.mark]];
  const Node& valueNode = nodes_[pending_[frame.mark + 1]];
  if (keyNode.kind != NodeKind::String || textOf(pending_[frame.mark]) != "CF$UID") return false;
  if (valueNode.kind != NodeKind::Integer) return false;
  // The sign bit alone does not tell: with the flag set, the word is a large positive number and
  // is accepted.
  if (!valueNode.flag && static_cast<std::int64_t>(valueNode.word) < 0) return false;
  Node& node = nodes_[frame.node];
  node.kind = NodeKind::Uid;
  node.word = valueNode.word;
  node.length = 0;  // it held the link to the enclosing container
  // The key and the integer lose their place as children, but their nodes stay in the table, so
  // ids already given out do not shift.
  pending_.truncate(frame.mark);
  return true;
}

// Moves the children from the shared list into one unbroken run of the child table. Inner
// containers end first, so each run is complete before that of the container around it is written.
void TableBuilder::finishContainer(const Frame& frame) {
  Node& node = nodes_[frame.node];
  // Replaces the mark that `word` held until now, so the lines below must take it from `frame`.
  node.word = children_.size();
  node.length = narrowLength(pending_.size() - frame.mark);
  children_.append(pending_.data() + frame.mark, pending_.size() - frame.mark);
  pending_.truncate(frame.mark);
}

}  // namespace foundation::xml
