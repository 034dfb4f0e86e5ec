#pragma once
// What the server may build from one request message: the names, values,
// controls and filter read out of its views, counted as they are made. A
// message whose request would exceed it is refused as too large, and the
// connection closed, before more is built.
#include <cstddef>
#include <string>
#include <string_view>

#include "ber/read.h"

namespace ldap {

// Logged when a request is refused for its budget: as a message too large
// would be, for that is what reading it whole would have taken it for.
inline constexpr std::string_view requestOverBudget =
    "handleConnection ber.ReadPacket ERROR: request above the budget for the message's size";

class RequestBudget {
 public:
  // The same bound as a decoded tree of the message would have had, so nothing
  // that decoded within it is refused; what is built is usually far less.
  explicit RequestBudget(size_t messageSize)
      : left_(messageSize > (SIZE_MAX - ber::DecodeBudgetSlack) / ber::DecodeBudgetPerOctet
                  ? SIZE_MAX
                  : messageSize * ber::DecodeBudgetPerOctet + ber::DecodeBudgetSlack) {}

  // Takes n octets; false (and Exceeded from then on) when fewer are left.
  [[nodiscard]] bool Spend(size_t n) {
    if (n > left_) {
      exceeded_ = true;
      left_ = 0;
      return false;
    }
    left_ -= n;
    return true;
  }
  // A std::string of n octets: the object and, past its inline buffer, its heap block.
  [[nodiscard]] bool SpendString(size_t n) { return Spend(sizeof(std::string) + (n > 15 ? n + 1 : 0)); }
  [[nodiscard]] bool Exceeded() const { return exceeded_; }

 private:
  size_t left_;
  bool exceeded_ = false;
};

}  // namespace ldap
