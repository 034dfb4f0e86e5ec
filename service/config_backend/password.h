#pragma once
// Password digests of configured users: SHA-256, stored as 64 hexadecimal digits.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace veyrun {

using SHA256Digest = std::array<uint8_t, 32>;

[[nodiscard]] SHA256Digest ComputeSHA256(std::string_view data);
// 64 hexadecimal digits in either letter case; nullopt for anything else.
[[nodiscard]] std::optional<SHA256Digest> DecodeSHA256Hex(std::string_view hex);
// True when the password's digest equals the stored one; the comparison takes
// the same time wherever the digests differ.
[[nodiscard]] bool PasswordMatches(std::string_view password, const SHA256Digest& stored);

}  // namespace veyrun
