#pragma once
// Reading the password veyrun-passwd hashes or checks: from the terminal with
// echo off, or from standard input, never from the command line (where every
// user's ps and the shell's history would show it).
#include <string>

#include "base/expected.h"

namespace veyrun::passwd {

// Longer input is refused rather than cut: the hashes bound what they take.
inline constexpr size_t MaxPasswordBytes = 4096;

enum class PasswordSource {
  Terminal,       // /dev/tty, echo off
  StandardInput,  // everything up to the end, one final newline dropped
};

// With `confirm`, the terminal asks twice and the two must match. An empty
// password is refused: it could never bind.
[[nodiscard]] base::Expected<std::string, std::string> ReadPassword(PasswordSource source, bool confirm);

// Overwrites the password's octets before its memory goes back.
void Forget(std::string& password);

}  // namespace veyrun::passwd
