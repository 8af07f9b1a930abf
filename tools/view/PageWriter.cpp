/*
 * Builds the page as a stream of HTML pieces that PageWriter passes to a PageOutput, which gathers
 * them in memory and hands them to the file descriptor. begin comes first, then one addDocument or
 * addFailure for each file, then end, which also empties the buffer. nextChunk_ runs on from file
 * to file, because a chunk's number becomes an element id in the page. Names, titles and messages
 * go through one of the two escaping functions, and both step through their text with utf8Length.
 */
#include "tools/view/PageWriter.h"

#include <arcsift/arcsift.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "tools/view/PageAssets.h"

namespace arcsift::view {
namespace {

constexpr std::size_t kOutputBuffer = 1 << 16;

// The length of the UTF-8 sequence at the start of `text` (1 to 4), or 0 when it is not one
// (as in RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
std::size_t utf8Length(std::string_view text) {
  // char may be signed, and then bytes from 0x80 up would compare as negative numbers.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // The text must not be empty; both callers ask only while i is below the size.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  // The range allowed for the second byte. Some lead bytes narrow it: ED A0 80 would be the
  // surrogate U+D800, so after ED the second byte ends at 9F.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text stops here, before the bytes below are read.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

void PageOutput::write(std::string_view text) {
  // Flushing first keeps the order. With 60000 bytes held, a text of 10000 would pass 65536, so
  // the 60000 go out and the 10000 start a new buffer.
  if (buffer_.size() + text.size() > kOutputBuffer) flush();
  if (text.size() >= kOutputBuffer) {
    // The buffer is empty here, so the assignment loses nothing: with a text this long, even one
    // byte held would have caused the flush above.
    buffer_ = text;
    flush();
    return;
  }
  buffer_ += text;
}

void PageOutput::flush() {
  std::string pending;
  // The buffer is emptied before the write, so if the write throws, a later flush does not send
  // the same bytes again.
  pending.swap(buffer_);
  DescriptorSink(fd_).write(pending);
}

void appendScriptJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8Length(text.substr(i));
    // Only one byte is replaced before trying again. In E9 followed by "b", the E9 becomes U+FFFD
    // and the "b" is kept.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(text, i, length);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
    i += length;
  }
  out += '"';
}

void appendHtmlText(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8Length(text.substr(i));
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // Looking at the first byte is enough: the lead byte of a longer sequence is never one of
    // these ASCII characters, so it falls to the default and is copied whole.
    switch (text[i]) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.append(text, i, length);
    }
    i += length;
  }
}

void PageWriter::begin(std::string_view title) {
  std::string head =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "script-src 'sha256-";
  head += kPageScriptDigest;
  head += "'; style-src 'sha256-";
  head += kPageStyleDigest;
  head +=
      "'; img-src data: blob:; base-uri 'none'; form-action 'none'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<meta name=\"generator\" content=\"arcsift-view\">\n<title>";
  appendHtmlText(head, title);
  head += "</title>\n<style>";
  // The browser hashes exactly what stands between the tags, so even a newline added around the
  // style would break the match with its digest. The same holds for the script.
  head += kPageStyle;
  head +=
      "</style>\n</head>\n<body>\n"
      "<header id=\"bar\">\n<h1 id=\"title\">";
  appendHtmlText(head, title);
  head +=
      "</h1>\n"
      "<form id=\"search\" role=\"search\">"
      "<input id=\"query\" type=\"search\" placeholder=\"Search\" aria-label=\"Search text\">"
      "<select id=\"field\" aria-label=\"Search in\">"
      "<option value=\"any\">anything</option><option value=\"key\">keys</option>"
      "<option value=\"class\">class names</option><option value=\"value\">values</option>"
      "</select><button id=\"go\" type=\"submit\">Search</button></form>\n"
      "<button id=\"back\" type=\"button\" disabled title=\"Back to where the last link was "
      "followed from\">Back</button>\n"
      "<div id=\"pathbar\"><span id=\"pathlabel\">jq path</span> <code id=\"path\"></code> "
      "<button id=\"copy\" type=\"button\" disabled>Copy</button></div>\n"
      "</header>\n"
      "<section id=\"results\" hidden aria-label=\"Search results\"></section>\n"
      "<main id=\"files\"></main>\n"
      "<noscript><p>This page shows its content with its script, which the browser does "
      "not run.</p></noscript>\n";
  out_.write(head);
}

// The text is written as it is, so it must already be JSON in which nothing can close the script
// element.
void PageWriter::writeChunk(std::uint64_t chunk, std::string_view text) {
  std::string open = "<script type=\"application/json\" id=\"c";
  open += std::to_string(chunk);
  open += "\">";
  out_.write(open);
  out_.write(text);
  out_.write("</script>\n");
}

void PageWriter::writeScriptOnce() {
  if (scriptWritten_) return;
  // Set before writing, so a second call does nothing.
  scriptWritten_ = true;
  out_.write("<script>");
  out_.write(kPageScript);
  out_.write("</script>\n");
}

void PageWriter::addDocument(std::string_view name, std::string_view json, bool keyedArchive) {
  // The index takes its number before the root but is written last. In the first file the index is
  // 0 and the root is 1, and the block names both so that the script can find them.
  const std::uint64_t index = nextChunk_++;
  // The root's number is the next one the chunker takes.
  std::string block = "<script type=\"application/json\" class=\"arcsift-file\">{\"name\":";
  appendScriptJsonString(block, name);
  block += ",\"status\":0,\"keyed\":";
  block += keyedArchive ? "true" : "false";
  block += ",\"root\":";
  block += std::to_string(nextChunk_);
  block += ",\"index\":";
  block += std::to_string(index);
  block += "}</script>\n";
  out_.write(block);
  JsonChunker chunker(
      nextChunk_, [this](std::uint64_t chunk, std::string_view text) { writeChunk(chunk, text); },
      limits_);
  // The callback is passed for each file, but only the first call on the page writes the script.
  chunker.write(json, [this] { writeScriptOnce(); });
  writeChunk(index, chunker.indexJson());
}

void PageWriter::addFailure(std::string_view name, int status, std::string_view message) {
  std::string block = "<script type=\"application/json\" class=\"arcsift-file\">{\"name\":";
  appendScriptJsonString(block, name);
  block += ",\"status\":";
  block += std::to_string(status);
  block += ",\"message\":";
  appendScriptJsonString(block, message);
  block += "}</script>\n";
  out_.write(block);
  writeScriptOnce();
}

void PageWriter::end() {
  // Covers a page on which no file has brought the script yet.
  writeScriptOnce();
  out_.write("</body>\n</html>\n");
  // PageOutput has no destructor that flushes, so without this the last bytes held would be lost.
  out_.flush();
}

}  // namespace arcsift::view
