// The platform's exceptions: a `name` and a `reason`, thrown as C++ exceptions.
//
// `NSException` is what decoding raises; the names used by the platform are constants here.
// An exception's description is its reason.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace foundation {

inline constexpr std::string_view NSInvalidUnarchiveOperationException =
    "NSInvalidUnarchiveOperationException";
inline constexpr std::string_view NSInvalidArgumentException = "NSInvalidArgumentException";
inline constexpr std::string_view NSInconsistentArchiveException = "NSInconsistentArchiveException";
inline constexpr std::string_view NSGenericException = "NSGenericException";

class NSException : public std::exception {
 public:
  NSException(std::string_view name, std::string reason)
      : name_(name), reason_(std::move(reason)) {}

  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const std::string& description() const { return reason_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
};

}  // namespace foundation
