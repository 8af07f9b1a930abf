// Builds keyed archives as XML property-list text, for tests that need a small archive of a
// precise shape. `$objects[0]` is always "$null"; the objects a test passes are numbered
// from 1 in the order given, so `uid(1)` refers to the first of them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using Field = std::pair<std::string, std::string>;  // key, XML value

inline std::string escapeXml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

inline std::string uid(std::uint64_t n) {
  return "<dict><key>CF$UID</key><integer>" + std::to_string(n) + "</integer></dict>";
}
inline std::string string(std::string_view text) {
  return "<string>" + escapeXml(text) + "</string>";
}
inline std::string integer(std::string_view digits) {
  return "<integer>" + std::string(digits) + "</integer>";
}
inline std::string integer(std::int64_t value) {
  return integer(std::to_string(value));
}
inline std::string real(std::string_view text) {
  return "<real>" + std::string(text) + "</real>";
}
inline std::string boolean(bool value) {
  return value ? "<true/>" : "<false/>";
}
inline std::string data(std::string_view base64) {
  return "<data>" + std::string(base64) + "</data>";
}
inline std::string date(std::string_view iso) {
  return "<date>" + std::string(iso) + "</date>";
}

inline std::string array(const std::vector<std::string>& values) {
  std::string out = "<array>";
  for (const auto& value : values) out += value;
  return out + "</array>";
}
inline std::string dict(const std::vector<Field>& fields) {
  std::string out = "<dict>";
  for (const auto& [key, value] : fields) out += "<key>" + escapeXml(key) + "</key>" + value;
  return out + "</dict>";
}

// An encoded object: `$class` first, then the fields in the order given.
inline std::string object(std::uint64_t classUid, const std::vector<Field>& fields = {}) {
  std::vector<Field> all{{"$class", uid(classUid)}};
  all.insert(all.end(), fields.begin(), fields.end());
  return dict(all);
}
inline std::string classDescription(std::string_view name,
                                    std::vector<std::string> superclasses = {"NSObject"}) {
  std::vector<std::string> names{string(name)};
  for (const auto& superclass : superclasses) names.push_back(string(superclass));
  return dict({{"$classes", array(names)}, {"$classname", string(name)}});
}

// The whole archive. `top` defaults to {root: the first object}.
inline std::string keyedArchive(const std::vector<std::string>& objects,
                                const std::vector<Field>& top = {{"root", uid(1)}}) {
  std::vector<std::string> all{string("$null")};
  all.insert(all.end(), objects.begin(), objects.end());
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
         dict({{"$archiver", string("NSKeyedArchiver")},
               {"$objects", array(all)},
               {"$top", dict(top)},
               {"$version", integer(100000)}}) +
         "</plist>\n";
}

}  // namespace test_support
