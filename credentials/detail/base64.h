#pragma once
// Base64 in the alphabets hash strings use; padding optional on input.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace credentials::detail {

// RFC 4648 section 4.
inline constexpr std::string_view StandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// passlib's adapted base64: '.' for '+', as PBKDF2 strings are written.
inline constexpr std::string_view AdaptedAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./";

// nullopt for a character outside the alphabet, misplaced padding, or a length
// no encoding has.
[[nodiscard]] std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view text,
                                                               std::string_view alphabet = StandardAlphabet);
[[nodiscard]] std::string EncodeBase64(const uint8_t* data, size_t size, bool pad,
                                       std::string_view alphabet = StandardAlphabet);

}  // namespace credentials::detail
