#include "stats/stats.h"

#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace veyrun::stats {
namespace {

class lockedMap final : public Map {
 public:
  void Add(std::string_view key, int64_t delta) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) it = values_.emplace(std::string(key), int64_t{0}).first;
    if (auto* counter = std::get_if<int64_t>(&it->second)) {
      // Wrap like the two's-complement counter it is instead of overflowing.
      *counter = static_cast<int64_t>(static_cast<uint64_t>(*counter) + static_cast<uint64_t>(delta));
    }
  }

  void SetString(std::string_view key, std::string rawJSON) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end())
      values_.emplace(std::string(key), stringer{std::move(rawJSON)});
    else
      it->second = stringer{std::move(rawJSON)};
  }

  int64_t Get(std::string_view key) const override {
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    if (it == values_.end()) return 0;
    const auto* counter = std::get_if<int64_t>(&it->second);
    return counter ? *counter : 0;
  }

  void WriteJSON(std::string& out) const override {
    std::lock_guard lock(mu_);
    out += '{';
    bool first = true;
    for (const auto& [key, value] : values_) {
      if (!first) out += ", ";
      first = false;
      AppendQuoted(out, key);
      out += ": ";
      if (const auto* counter = std::get_if<int64_t>(&value))
        fmt::format_to(std::back_inserter(out), "{}", *counter);
      else
        out += std::get<stringer>(value).String();
    }
    out += '}';
  }

 private:
  mutable std::mutex mu_;
  // std::less<> for lookups by string_view; std::string orders by unsigned bytes.
  std::map<std::string, std::variant<int64_t, stringer>, std::less<>> values_;
};

using variable = std::variant<std::shared_ptr<Map>, stringer, std::function<std::string()>>;

}  // namespace

struct Registry::Impl {
  mutable std::mutex mu;
  std::map<std::string, variable, std::less<>> vars;

  void publish(std::string name, variable v) {
    std::lock_guard lock(mu);
    if (vars.contains(name)) throw std::invalid_argument("Reuse of exported var name: " + name);
    vars.emplace(std::move(name), std::move(v));
  }
};

Registry::Registry() : impl_(std::make_unique<Impl>()) {
  impl_->publish("memstats", std::function<std::string()>(MemStatsJSON));
}

Registry::~Registry() = default;

std::shared_ptr<Map> Registry::NewMap(std::string name) {
  auto map = std::make_shared<lockedMap>();
  impl_->publish(std::move(name), map);
  return map;
}

void Registry::PublishString(std::string name, std::string rawJSON) {
  impl_->publish(std::move(name), stringer{std::move(rawJSON)});
}

std::string Registry::Render() const {
  std::string out = "{\n";
  std::lock_guard lock(impl_->mu);
  bool first = true;
  for (const auto& [name, var] : impl_->vars) {
    if (!first) out += ",\n";
    first = false;
    AppendQuoted(out, name);
    out += ": ";
    if (const auto* map = std::get_if<std::shared_ptr<Map>>(&var))
      (*map)->WriteJSON(out);
    else if (const auto* text = std::get_if<stringer>(&var))
      out += text->String();
    else
      out += std::get<std::function<std::string()>>(var)();
  }
  out += "\n}\n";
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  // Invalid UTF-8 becomes U+FFFD, so the document always parses.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Registry& DefaultRegistry() {
  static Registry registry;
  return registry;
}

std::shared_ptr<Map> NewMap(std::string name) { return DefaultRegistry().NewMap(std::move(name)); }

void PublishString(std::string name, std::string rawJSON) {
  DefaultRegistry().PublishString(std::move(name), std::move(rawJSON));
}

std::string RenderVars() { return DefaultRegistry().Render(); }

}  // namespace veyrun::stats
