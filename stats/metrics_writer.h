#pragma once
// The text exposition format (version 0.0.4) that monitoring systems scrape at
// "/metrics": each family's HELP and TYPE lines, then its samples.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace veyrun::stats {

// One label of a sample, name="value"; the value is escaped when written.
struct Label {
  std::string_view Name;
  std::string_view Value;
};

// Writes families one after another; all samples of a family follow its
// Family call, since the format allows a family only once.
class MetricsWriter {
 public:
  // type: "counter", "gauge" or "histogram".
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // name is the family's, or for a histogram its _bucket, _sum or _count.
  void Sample(std::string_view name, std::span<const Label> labels, double value);
  void Sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    Sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
  [[nodiscard]] const std::string& Text() const { return out_; }

 private:
  std::string out_;
};

// A metric or label name from any text: characters outside [a-zA-Z0-9_] become
// '_' and an upper-case letter inside a word starts a new one ("bind_ldapSession"
// becomes "bind_ldap_session"), all in lower case.
[[nodiscard]] std::string MetricName(std::string_view text);

}  // namespace veyrun::stats
