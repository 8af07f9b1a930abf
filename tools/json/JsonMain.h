// arcsift-json, a program over the public library: writes each file's decoded content as
// JSON (see docs/json.md and docs/programs.md).
//
// One file gives one JSON document on standard output; several (or --lines) give JSON
// Lines, one line per file in the order given, {"file": PATH, "value": DOCUMENT} or
// {"file": PATH, "error": {"status": N, "message": TEXT}}. Failures have the library's
// statuses and messages, after "arcsift-json: " on standard error; with several files the
// exit status is the highest of theirs.
#pragma once

namespace arcsift::tools {

// The whole program: arguments as main receives them, over descriptors 1 and 2. Parses
// options with getopt_long, which keeps process-wide state: one call at a time.
int jsonMain(int argc, char** argv);

}  // namespace arcsift::tools
