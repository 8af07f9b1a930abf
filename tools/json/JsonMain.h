// The entry of arcsift-json: writes each file's decoded content as JSON (see docs/json.md).
//
// One file gives one JSON document on standard output; several (or --lines) give JSON
// Lines, one line per file in the order given, {"file": PATH, "value": DOCUMENT} or
// {"file": PATH, "error": {"status": N, "message": TEXT}}. Failures have the statuses and
// message forms of arcsift (DelvixMain.h), named "arcsift-json"; with several files the
// exit status is the highest of theirs.
#pragma once

#include <cstdint>
#include <span>

#include "foundation/io/OutputStream.h"
#include "json/JsonWriter.h"

namespace arcsift {

// The whole program: arguments as main receives them, the JSON on `out`, messages on
// `errors`. Parses options with getopt_long, which keeps process-wide state: one call at a
// time. Needs the decode stack (runOnDecodeStack).
int jsonMain(int argc, char** argv, foundation::OutputStream& out,
             foundation::OutputStream& errors);

// One file's export for bytes in memory, named `name` in messages, as one document: what
// the fuzzers drive.
int exportJson(std::span<const std::uint8_t> bytes, const char* name, const JsonOptions& options,
               foundation::OutputStream& out, foundation::OutputStream& errors);

}  // namespace arcsift
