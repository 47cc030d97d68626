// Exception types of the driver. Each carries the name that reaches the host as the source of a failed call,
// so a host sees which kind of failure happened, not only its message.
#pragma once

#include <stdexcept>
#include <string>

#include "dct_automation.h"

namespace dct {

// Base of every failure the driver raises itself. Messages are UTF-8.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  // The type name reported to the host (EXCEPINFO source, debug log "EXCEPTION" lines).
  virtual const char* TypeName() const noexcept { return "Exception"; }
};

// A Variant could not be converted to the type asked for.
class VariantTypeCastError : public Error {
 public:
  VariantTypeCastError(const std::string& message, HRESULT code = DISP_E_TYPEMISMATCH)
      : Error(message), code_(code) {}
  const char* TypeName() const noexcept override { return "EVariantTypeCastError"; }
  HRESULT Code() const noexcept { return code_; }

 private:
  HRESULT code_;
};

// A numeric conversion left the range of the target type.
class VariantOverflowError : public VariantTypeCastError {
 public:
  explicit VariantOverflowError(const std::string& message) : VariantTypeCastError(message, DISP_E_OVERFLOW) {}
  const char* TypeName() const noexcept override { return "EVariantOverflowError"; }
};

// An array index outside its bounds, or an array of the wrong dimension count.
class VariantBadIndexError : public Error {
 public:
  using Error::Error;
  const char* TypeName() const noexcept override { return "EVariantBadIndexError"; }
};

// A value that is not an array was used as one.
class VariantNotArrayError : public Error {
 public:
  using Error::Error;
  const char* TypeName() const noexcept override { return "EVariantNotAnArrayError"; }
};

// An input/output operation (file, socket) failed.
class IoError : public Error {
 public:
  using Error::Error;
  const char* TypeName() const noexcept override { return "EInOutError"; }
};

// The host-facing type name of any exception: Error::TypeName, or "Exception" for a foreign one.
inline const char* ErrorTypeName(const std::exception& e) noexcept {
  if (auto* own = dynamic_cast<const Error*>(&e)) return own->TypeName();
  return "Exception";
}

}  // namespace dct
