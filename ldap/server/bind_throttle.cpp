/*
 * Counts failed binds in two tables, one keyed by name and client together and one by client
 * alone, and turns the counts into back-off times. A bind asks Throttled first and reports the
 * handler's answer through Failed or Succeeded afterwards. One mutex guards both tables, and keys
 * are built before it is taken. records_ mirrors the tables' total size, so that a check can
 * return early while nothing is recorded.
 */
#include "ldap/server/bind_throttle.h"

#include <algorithm>
#include <array>

#include <boost/asio/ip/address.hpp>

#include "ldap/casefold.h"
#include "ldap/dn.h"
#include "net/address.h"

namespace ldap {
namespace {

// Case and blanks in a DN do not make another name to guess for.
std::string pairKey(std::string_view name, std::string_view remoteAddress) {
  // A name that does not parse as a DN still gets a key, its lower-cased text.
  std::string key = NormalizeDN(name).value_or(ToLower(name));
  key.push_back('\0');
  key += BindThrottle::ClientKey(remoteAddress);
  return key;
}

}  // namespace

std::string BindThrottle::ClientKey(std::string_view remoteAddress) {
  auto split = net::SplitHostPort(remoteAddress);
  const std::string host = split ? split->Host : std::string(remoteAddress);
  boost::system::error_code ec;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, ec);
  if (ec) return host;
  if (address.is_v4()) return address.to_string();
  const boost::asio::ip::address_v6 v6 = address.to_v6();
  // Must be tested before the masking below: a mapped address keeps its IPv4 part in the last 4
  // octets, which the masking clears, so such clients would all share one key.
  if (v6.is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  // One subscriber usually holds a whole /64, and picks any address within it.
  std::array<unsigned char, 16> bytes = v6.to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

const BindThrottle::failures* BindThrottle::table::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &it->second->second;
}

BindThrottle::failures& BindThrottle::table::Touch(std::string_view key) {
  if (auto it = index_.find(key); it != index_.end()) {
    // splice relinks the node without moving it, so the iterator held in index_ stays valid.
    byLastFailure_.splice(byLastFailure_.begin(), byLastFailure_, it->second);
    return it->second->second;
  }
  if (index_.size() >= capacity_ && !byLastFailure_.empty()) {
    // The index entry goes first because its key is a view of the string in the list node.
    index_.erase(byLastFailure_.back().first);
    byLastFailure_.pop_back();
  }
  // The node is made before the index entry so that the key can view the stored string and not the
  // caller's, which may be gone after the call.
  byLastFailure_.emplace_front(std::string(key), failures{});
  index_.emplace(byLastFailure_.front().first, byLastFailure_.begin());
  return byLastFailure_.front().second;
}

void BindThrottle::table::Erase(std::string_view key) {
  auto it = index_.find(key);
  if (it == index_.end()) return;
  auto entry = it->second;
  index_.erase(it);
  byLastFailure_.erase(entry);
}

void BindThrottle::table::Clear() {
  index_.clear();
  byLastFailure_.clear();
}

size_t BindThrottle::table::ThrottledAt(time_point now) const {
  return static_cast<size_t>(std::count_if(byLastFailure_.begin(), byLastFailure_.end(),
                                           [now](const auto& entry) { return now < entry.second.until; }));
}

BindThrottle::BindThrottle(BindThrottleSettings settings, Clock now)
    : settings_(settings),
      now_(std::move(now)),
      pairs_(std::max<size_t>(settings.MaxRecords, 1)),
      addresses_(std::max<size_t>(settings.MaxRecords, 1)) {}

void BindThrottle::noteSize() { records_.store(pairs_.Size() + addresses_.Size(), std::memory_order_relaxed); }

bool BindThrottle::Throttled(std::string_view name, std::string_view remoteAddress) {
  if (settings_.MaxFailures == 0 || records_.load(std::memory_order_relaxed) == 0) return false;
  const std::string pair = pairKey(name, remoteAddress);
  // A view into pair, which must outlive it. Searching from the end keeps a NUL inside the name
  // from moving the split.
  const std::string_view address = std::string_view(pair).substr(pair.rfind('\0') + 1);
  const time_point now = now_();
  std::lock_guard lock(mutex_);
  const failures* p = pairs_.Find(pair);
  const failures* a = addresses_.Find(address);
  const bool throttled = (p && now < p->until) || (a && now < a->until);
  if (throttled) throttled_.Add(1);
  return throttled;
}

void BindThrottle::fail(failures& record, uint64_t threshold, time_point now) const {
  const bool fresh = record.count == 0;
  const bool windowOver = now - record.first > settings_.Window;
  // Counted from the back-off's end, so that one longer than the window holds.
  const bool backOffForgotten = record.backOff.count() > 0 && now - record.until > settings_.Window;
  // Before any back-off the window is fixed at the first failure: with the default 300 seconds,
  // failures at 0, 100 and 301 leave a count of 1, since the last starts a new record.
  if (fresh || backOffForgotten || (record.backOff.count() == 0 && windowOver))
    record = failures{.first = now};
  ++record.count;
  record.last = now;
  // Once a back-off exists the threshold no longer matters and a further failure doubles it. With
  // the defaults a pair's fifth failure sets 1 second, later ones 2, 4 and so on to 512, then 900,
  // where the cap cuts 1024.
  if (record.backOff.count() > 0)
    record.backOff = std::min(record.backOff * 2, settings_.MaxBackOff);
  else if (record.count >= threshold)
    record.backOff = settings_.FirstBackOff;
  else
    return;
  record.until = now + record.backOff;
}

void BindThrottle::Failed(std::string_view name, std::string_view remoteAddress) {
  if (settings_.MaxFailures == 0) return;
  const std::string pair = pairKey(name, remoteAddress);
  const std::string_view address = std::string_view(pair).substr(pair.rfind('\0') + 1);
  const time_point now = now_();
  std::lock_guard lock(mutex_);
  fail(pairs_.Touch(pair), settings_.MaxFailures, now);
  // "More than" MaxAddressFailures: the one after them is throttled.
  fail(addresses_.Touch(address), uint64_t{settings_.MaxAddressFailures} + 1, now);
  noteSize();
}

void BindThrottle::Succeeded(std::string_view name, std::string_view remoteAddress) {
  if (settings_.MaxFailures == 0 || records_.load(std::memory_order_relaxed) == 0) return;
  const std::string pair = pairKey(name, remoteAddress);
  std::lock_guard lock(mutex_);
  pairs_.Erase(pair);
  noteSize();
}

void BindThrottle::Clear() {
  std::lock_guard lock(mutex_);
  pairs_.Clear();
  addresses_.Clear();
  noteSize();
}

size_t BindThrottle::Records() const { return records_.load(std::memory_order_relaxed); }

BindThrottle::ThrottledCounts BindThrottle::ThrottledNow() {
  if (records_.load(std::memory_order_relaxed) == 0) return {};
  const time_point now = now_();
  std::lock_guard lock(mutex_);
  // Both tables are walked under the lock, so binds that need it wait meanwhile.
  return {pairs_.ThrottledAt(now), addresses_.ThrottledAt(now)};
}

}  // namespace ldap
