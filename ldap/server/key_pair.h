#pragma once
// A certificate and key checked the way an LDAPS listener or StartTLS loads
// them, without opening anything else (a configuration check before a start).
#include <string>

#include "ldap/error.h"

namespace ldap {

// The error ListenAndServeTLS or OfferStartTLS would return for these files.
[[nodiscard]] Status CheckKeyPair(const std::string& certFile, const std::string& keyFile);

}  // namespace ldap
