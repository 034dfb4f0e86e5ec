/*
 * Pins the TOTP functions to known codes and the verifier to its time window. A base32 secret is
 * decoded into a key, a Unix time becomes a 30-second step, and key and step give the number
 * printed as six digits. The verifier keeps state between calls: once it has accepted a code, that
 * step and earlier ones are refused, so the order of the Accept calls matters in the last test.
 */
#include "credentials/totp.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace credentials {
namespace {

// RFC 6238 appendix B's SHA-1 key, "12345678901234567890".
constexpr std::string_view rfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TOTPKey rfcKey() {
  auto key = DecodeTOTPSecret(rfcSecret);
  EXPECT_TRUE(key);
  // An empty key lets the caller go on after the recorded failure, where dereferencing a failed
  // result would be undefined.
  return key ? *key : TOTPKey{};
}

// The width pads with zeros: the number 5924 has to read "005924".
std::string codeAt(int64_t unixSeconds) { return fmt::format("{:06}", TOTPCode(rfcKey(), TOTPStep(unixSeconds))); }

TEST(TOTP, CodesOfRFC6238) {
  // Its eight-digit codes, of which six are sent.
  const struct {
    int64_t time;
    std::string_view code;
  } cases[] = {
      {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"}, {1234567890, "005924"}, {2000000000, "279037"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(codeAt(c.time), c.code);
  }
}

TEST(TOTP, Secrets) {
  auto lower = DecodeTOTPSecret("gezd gnbv gy3t qojq gezd gnbv gy3t qojq");
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, rfcKey());
  EXPECT_TRUE(DecodeTOTPSecret("GEZDGNBVGY3TQOJQ"));  // 80 bits
  // Fifteen characters carry 75 bits, fewer than the 80 accepted above; the longer strings fail on
  // a 1, an inner "=" and a "!".
  for (std::string_view bad : {"", "GEZDGNBVGY3TQOJ", "GEZDGNBVGY3TQOJ1GEZD", "GEZDGNBV=GY3TQOJQGEZD", "GEZDGNBVGY3TQOJQ!"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeTOTPSecret(bad));
  }
  // 210 characters of 5 bits make 1050.
  EXPECT_FALSE(DecodeTOTPSecret(std::string(210, 'A')));  // past 1024 bits
}

// A fake clock: each case starts a fresh verifier at the last second of step
// 1000 or the first of step 1001.
TEST(TOTP, OneStepOfDriftEitherSideAtTheEdges) {
  // Step 1000 covers seconds 30000 to 30029, so start - 1 lies in step 999, from which the code of
  // step 1001 is two steps ahead.
  constexpr int64_t step = 1000, start = step * 30;
  const struct {
    const char* name;
    int64_t codeStep;
    int64_t now;
    bool accepted;
  } cases[] = {
      {"current, first second", step, start, true},
      {"current, last second", step, start + 29, true},
      {"previous step", step - 1, start + 29, true},
      {"next step", step + 1, start, true},
      {"two steps old", step - 2, start + 29, false},
      {"previous step, one second later", step - 1, start + 30, false},
      {"two steps ahead", step + 2, start, false},
      {"next step, one second earlier", step + 1, start - 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TOTPVerifier verifier(rfcKey());
    const std::string code = fmt::format("{:06}", TOTPCode(rfcKey(), c.codeStep));
    EXPECT_EQ(verifier.Accept(code, c.now), c.accepted);
  }
}

TEST(TOTP, AnAcceptedCodeIsNotAcceptedAgain) {
  TOTPVerifier verifier(rfcKey());
  const int64_t t = 30'000;
  const std::string current = codeAt(t), previous = codeAt(t - 30), next = codeAt(t + 30);
  EXPECT_TRUE(verifier.Accept(current, t));
  EXPECT_FALSE(verifier.Accept(current, t));
  EXPECT_FALSE(verifier.Accept(current, t + 30));  // still within the drift, still refused
  EXPECT_FALSE(verifier.Accept(previous, t));       // an earlier step after a later one
  EXPECT_TRUE(verifier.Accept(next, t + 30));
  // "12a456" and "-12345" have six characters, so a check of the length alone would let them
  // through.
  for (std::string_view bad : {"", "12345", "1234567", "12a456", "-12345"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(verifier.Accept(bad, t));
  }
}

}  // namespace
}  // namespace credentials
