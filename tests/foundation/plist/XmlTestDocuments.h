// Documents for the tests of the XML reader: the usual prologue around one value, and the
// whole value tree of a document rendered to one compact line, so that a case is an input and
// its exact expected text. Shared by the test files of the reader's parts; the functions own
// nothing beyond the strings they return.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/plist/PropertyList.h"

namespace foundation::xml_testing {

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline constexpr std::string_view kPrologue =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// `value` as the single value of a document with the usual prologue, on line 3.
inline std::string document(std::string_view value) {
  return std::string(kPrologue) + "<plist version=\"1.0\">" + std::string(value) + "</plist>\n";
}

inline std::string number(double value, std::chars_format format = std::chars_format::general) {
  if (std::isnan(value)) return "nan";
  char buffer[400];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, format);
  return std::string(buffer, result.ptr);
}

inline std::string quotedBytes(std::span<const std::uint8_t> bytes) {
  std::string out = "\"";
  for (std::uint8_t byte : bytes) {
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out + "\"";
}

// One line for the whole value tree: 1, 18446744073709551615u, real(1.5), date(0),
// data(616263), "text", uid(3), [a, b], {"k": v}. Walked with an explicit stack.
inline std::string render(const PropertyListDocument& doc) {
  struct Step {
    NodeId node;
    const char* literal;  // emitted as is when set
  };
  std::string out;
  std::vector<Step> todo{{doc.root(), nullptr}};
  while (!todo.empty()) {
    const Step step = todo.back();
    todo.pop_back();
    if (step.literal != nullptr) {
      out += step.literal;
      continue;
    }
    const NodeId node = step.node;
    switch (doc.kind(node)) {
      case NodeKind::Boolean:
        out += doc.boolean(node) ? "true" : "false";
        break;
      case NodeKind::Integer: {
        const IntegerValue value = doc.integer(node);
        out +=
            value.isUnsigned ? std::to_string(value.bits) + "u" : std::to_string(value.asSigned());
        break;
      }
      case NodeKind::Real:
        out += "real(" + number(doc.real(node)) + ")";
        break;
      case NodeKind::Date:
        out += "date(" + number(doc.real(node), std::chars_format::fixed) + ")";
        break;
      case NodeKind::Data: {
        out += "data(";
        for (std::uint8_t byte : doc.data(node)) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        }
        out += ")";
        break;
      }
      case NodeKind::String: {
        const StringBytes text = doc.string(node);
        EXPECT_EQ(text.encoding, StringBytes::Encoding::Utf8);
        out += quotedBytes(text.bytes);
        break;
      }
      case NodeKind::Uid:
        out += "uid(" + std::to_string(doc.uid(node)) + ")";
        break;
      case NodeKind::Array:
        out += "[";
        todo.push_back({0, "]"});
        for (std::size_t i = doc.count(node); i-- > 0;) {
          todo.push_back({doc.element(node, i), nullptr});
          if (i > 0) todo.push_back({0, ", "});
        }
        break;
      case NodeKind::Dictionary:
        out += "{";
        todo.push_back({0, "}"});
        for (std::size_t i = doc.count(node); i-- > 0;) {
          todo.push_back({doc.value(node, i), nullptr});
          todo.push_back({0, ": "});
          todo.push_back({doc.key(node, i), nullptr});
          if (i > 0) todo.push_back({0, ", "});
        }
        break;
      default:
        ADD_FAILURE() << "the XML reader made a node of kind " << static_cast<int>(doc.kind(node));
        break;
    }
  }
  return out;
}

inline std::string renderXml(std::string_view xml) {
  return render(*openXmlPropertyList(bytesOf(xml)));
}

inline std::string errorOf(std::string_view xml) {
  try {
    openXmlPropertyList(bytesOf(xml));
  } catch (const PropertyListError& error) {
    return error.what();
  }
  return "(no error)";
}

inline bool looksLikeXml(std::span<const std::uint8_t> bytes) {
  const std::string_view head(reinterpret_cast<const char*>(bytes.data()),
                              std::min<std::size_t>(bytes.size(), 6));
  return head.starts_with("<?xml") || head.starts_with("<plist");
}

}  // namespace foundation::xml_testing
