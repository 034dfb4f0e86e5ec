/*
 * Builds error values and renders their text. A wrapped cause is rendered through its own Text(),
 * so each level that has a code puts its prefix before the text beneath it.
 */
#include "ldap/error.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "ldap/ldap.h"

namespace ldap {

Error Error::Plain(std::string message) {
  Error e;
  e.message_ = std::move(message);
  return e;
}

Error Error::New(uint64_t resultCode, std::string message) {
  Error e;
  e.hasCode_ = true;
  // Only the low octet is kept: 256 becomes 0, yet hasCode_ still marks the error as LDAP.
  e.code_ = ResultCodeOctet(resultCode);
  e.message_ = std::move(message);
  return e;
}

Error Error::Wrap(uint64_t resultCode, Error cause) {
  Error e;
  e.hasCode_ = true;
  e.code_ = ResultCodeOctet(resultCode);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string Error::ErrText() const { return cause_ ? cause_->Text() : message_; }

std::string Error::Text() const {
  if (!hasCode_) return ErrText();
  return fmt::format("LDAP Result Code {} {}: {}", code_, base::QuoteForLog(LDAPResultCodeMap(code_)),
                     ErrText());
}

}  // namespace ldap
