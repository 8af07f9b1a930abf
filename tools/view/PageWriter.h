// Writes one arcsift-view page: a self-contained HTML document with the page's script and
// style inline, allowed by digest in a Content-Security-Policy that forbids every request,
// and one section per file: the file's JSON document (what arcsift-json writes for it alone)
// cut into chunks by JsonChunker, or the message of its failure.
//
// The page is written as it goes, in this order: the head, then for each file a block that
// describes it, its chunks and its index; the script follows the first file's first level,
// so that a browser shows the first rows before it has read the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/view/JsonChunker.h"

namespace arcsift::view {

// Where the page goes: a file descriptor, written through a buffer. A write that fails
// throws arcsift::Error 74 "write error: REASON" (DescriptorSink).
class PageOutput {
 public:
  explicit PageOutput(int fd) : fd_(fd) {}
  PageOutput(const PageOutput&) = delete;
  PageOutput& operator=(const PageOutput&) = delete;
  void write(std::string_view text);
  void flush();

 private:
  int fd_;
  std::string buffer_;
};

// Text for a JSON string inside a <script> element: UTF-8, each byte that is not part of
// UTF-8 as U+FFFD, '<' as \u003c.
void appendScriptJsonString(std::string& out, std::string_view text);
// Text for HTML content or a quoted attribute: & < > " ' as character references, each
// byte that is not part of UTF-8 as U+FFFD.
void appendHtmlText(std::string& out, std::string_view text);

class PageWriter {
 public:
  PageWriter(PageOutput& out, ChunkLimits limits = {}) : out_(out), limits_(limits) {}
  void begin(std::string_view title);
  // One file that decoded: its JSON document, compact.
  void addDocument(std::string_view name, std::string_view json, bool keyedArchive);
  // One file that failed, with its exit status and message.
  void addFailure(std::string_view name, int status, std::string_view message);
  void end();

 private:
  void writeScriptOnce();
  void writeChunk(std::uint64_t chunk, std::string_view text);

  PageOutput& out_;
  ChunkLimits limits_;
  std::uint64_t nextChunk_ = 0;
  bool scriptWritten_ = false;
};

}  // namespace arcsift::view
