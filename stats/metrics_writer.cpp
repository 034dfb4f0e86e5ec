/*
 * Builds the metrics text by appending to one string. Family writes a family's two header lines
 * and Sample writes one line per value; help text and label values go through the escaping helper.
 * Neither checks its names or the order of calls, so the caller starts a family before its samples
 * and can turn free text into a name with MetricName.
 */
#include "stats/metrics_writer.h"

#include <cmath>

#include <fmt/format.h>

namespace veyrun::stats {
namespace {

// HELP text escapes backslash and line feed; label values also the double quote.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (quote && c == '"')
      out += "\\\"";
    else
      out += c;
  }
}

void appendValue(std::string& out, double value) {
  // These are spelled out because fmt would print lower-case "nan" and "inf".
  if (std::isnan(value))
    out += "NaN";
  else if (std::isinf(value))
    out += value > 0 ? "+Inf" : "-Inf";
  else
    fmt::format_to(std::back_inserter(out), "{}", value);
}

bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void MetricsWriter::Family(std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out_), "# HELP {} ", name);
  appendEscaped(out_, help, false);
  fmt::format_to(std::back_inserter(out_), "\n# TYPE {} {}\n", name, type);
}

void MetricsWriter::Sample(std::string_view name, std::span<const Label> labels, double value) {
  out_ += name;
  if (!labels.empty()) {
    out_ += '{';
    for (size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out_ += ',';
      out_ += labels[i].Name;
      out_ += "=\"";
      appendEscaped(out_, labels[i].Value, true);
      out_ += '"';
    }
    out_ += '}';
  }
  out_ += ' ';
  appendValue(out_, value);
  out_ += '\n';
}

std::string MetricName(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (isUpper(c)) {
      // Only a lower-case letter or digit before the capital opens a new word, so a run of
      // capitals stays together: "bindDN" gives "bind_dn", but "LDAPSession" gives "ldapsession".
      if (i > 0 && (isLower(text[i - 1]) || isDigit(text[i - 1]))) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else if (isLower(c) || isDigit(c) || c == '_') {
      out += c;
    } else {
      out += '_';
    }
  }
  // A name cannot start with a digit.
  if (out.empty() || isDigit(out.front())) out.insert(out.begin(), '_');
  return out;
}

}  // namespace veyrun::stats
