// Runs the explorer in process on archive bytes, the way the program does, and captures
// what it writes.
#pragma once

#include <string>
#include <string_view>

#include "arcsift/DecodeStack.h"
#include "arcsift/DelvixMain.h"
#include "foundation/io/OutputStream.h"

namespace test_support {

// Runs the explorer on the given bytes with each output stream tied to its own string, then
// returns both texts with the status.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline RunResult runArcsift(std::string_view archive, const char* name = "test.plist") {
  RunResult result;
  {
    // This inner block destroys both streams before the result is returned, while their strings
    // still exist.
    foundation::OutputStream out(result.out);
    foundation::OutputStream err(result.err);
    // The lambda captures nothing, so its arguments travel through the void pointer; they are
    // views and references, valid only during this call.
    struct Call {
      std::string_view archive;
      const char* name;
      foundation::OutputStream& out;
      foundation::OutputStream& err;
    } call{archive, name, out, err};
    result.status = arcsift::runOnDecodeStack(
        [](void* context) {
          auto* c = static_cast<Call*>(context);
          return arcsift::crackAndPrint(
              {reinterpret_cast<const std::uint8_t*>(c->archive.data()), c->archive.size()},
              c->name, c->out, c->err);
        },
        &call);
  }
  return result;
}

}  // namespace test_support
