// The reader's buffer: whole messages out of octets however they arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ldap/client/detail/receive_buffer.h"
#include "tests/client/fake_server.h"

using namespace clienttest;

namespace {

// Feeds octets into the reader's buffer as a socket read would.
void feed(ldap::receiveBuffer& buffer, std::string_view octets) {
  // prepare() may offer less room than there are octets left, so the copy goes in rounds, and each
  // commits only what it copied.
  while (!octets.empty()) {
    auto space = buffer.prepare();
    size_t n = std::min(space.size(), octets.size());
    std::memcpy(space.data(), octets.data(), n);
    buffer.commit(n);
    octets.remove_prefix(n);
  }
}

TEST(ReceiveBuffer, MessagesSplitAtEveryOffset) {
  const std::string two = entry(2, "uid=a,dc=x", {{"mail", std::vector<std::string>{"one"}}}) +
                          result(2, ldap::ApplicationSearchResultDone, 0);
  const size_t first = entry(2, "uid=a,dc=x", {{"mail", std::vector<std::string>{"one"}}}).size();
  // Both ends are included, so one of the two feeds is empty at cut 0 and at the full size.
  for (size_t cut = 0; cut <= two.size(); ++cut) {
    SCOPED_TRACE(cut);
    ldap::receiveBuffer buffer;
    std::vector<std::string> taken;
    auto takeAll = [&] {
      for (;;) {
        auto message = ldap::frameMessage(buffer.held(), buffer.maxSize());
        ASSERT_TRUE(message);
        if (message->empty()) break;
        // Copied out before consume gives the message's room back to the buffer.
        taken.emplace_back(*message);
        buffer.consume(message->size());
      }
    };
    feed(buffer, std::string_view(two).substr(0, cut));
    takeAll();
    // A cut inside the entry yields nothing, one from its last octet onward yields the entry
    // alone, and only the full size yields both messages.
    EXPECT_EQ(taken.size(), cut >= first ? (cut == two.size() ? 2u : 1u) : 0u);
    feed(buffer, std::string_view(two).substr(cut));
    takeAll();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0] + taken[1], two);
    EXPECT_TRUE(buffer.empty());
  }
}

TEST(ReceiveBuffer, RefusesWhatCanNeverBeAMessage) {
  ldap::receiveBuffer buffer(1024);
  // Only the four header octets are fed (0x0800 is 2048), so the refusal has to come from the
  // declared length, before any content arrives.
  feed(buffer, testhex::FromHex("30 82 08 00"));  // declares 2048 octets, above the bound
  auto message = ldap::frameMessage(buffer.held(), buffer.maxSize());
  ASSERT_FALSE(message);
  EXPECT_EQ(message.error().Kind, ber::ReadErrorKind::TooLarge);
}

}  // namespace
