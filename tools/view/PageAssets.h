// The page's script and style, embedded into the program at build time from page.js and
// page.css, with the SHA-256 digests (base64) that its Content-Security-Policy allows them by.
#pragma once

#include <string_view>

namespace arcsift::view {

extern const std::string_view kPageScript;
extern const std::string_view kPageScriptDigest;
extern const std::string_view kPageStyle;
extern const std::string_view kPageStyleDigest;

}  // namespace arcsift::view
