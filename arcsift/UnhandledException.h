// The failure that ends a run of the decode loop with its log entry and status 1.
#pragma once

#include <exception>
#include <utility>

#include "foundation/runtime/Exception.h"

namespace arcsift {

// An exception that the decode loop does not handle: the run ends with its log entry and
// status 1. For a missing class that makes no progress it carries that failure itself.
class UnhandledException : public std::exception {
 public:
  explicit UnhandledException(foundation::NSException exception)
      : exception_(std::move(exception)) {}
  const foundation::NSException& exception() const { return exception_; }
  const char* what() const noexcept override { return exception_.what(); }

 private:
  foundation::NSException exception_;
};

}  // namespace arcsift
