#pragma once
// The error value that carries an LDAP result code, and the library's result type.
#include <cstdint>
#include <memory>
#include <string>

#include "base/expected.h"

namespace ldap {

// Result codes are uint64_t everywhere (what BER decodes to and what handlers
// report); a code that reaches an Error or a client is reduced to its low octet,
// here and nowhere else.
[[nodiscard]] constexpr uint64_t ResultCodeOctet(uint64_t code) { return code & 0xFF; }

// The library's own codes; they have no entry in LDAPResultCodeMap.
inline constexpr uint64_t ResultNetwork = 200;
inline constexpr uint64_t ResultFilterCompile = 201;
inline constexpr uint64_t ResultFilterDecompile = 202;
inline constexpr uint64_t ResultDescribePacket = 203;

// An error: a message, optionally an LDAP result code, optionally a cause.
// With a code it is what the system calls an `Error` (IsLDAP() is true) and its
// text is "LDAP Result Code %d %q: %s"; without one it is a plain error whose text
// is its message. A cause is kept, never flattened.
class Error {
 public:
  Error() = default;
  // A plain error (no result code).
  static Error Plain(std::string message);
  // An `Error` with a code and a message text.
  static Error New(uint64_t resultCode, std::string message);
  // An `Error` with a code wrapping another error (which may itself carry a code).
  static Error Wrap(uint64_t resultCode, Error cause);

  [[nodiscard]] bool IsLDAP() const { return hasCode_; }
  [[nodiscard]] uint64_t ResultCode() const { return code_; }
  // Text of the underlying error (the message, or the cause's full text).
  [[nodiscard]] std::string ErrText() const;
  // The full text form.
  [[nodiscard]] std::string Text() const;
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }

 private:
  bool hasCode_ = false;
  uint64_t code_ = 0;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = base::Expected<T, Error>;
using base::unexpected;

// For operations that return only an error (or none).
struct Ok {};
using Status = Result<Ok>;

}  // namespace ldap
