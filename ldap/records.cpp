/*
 * Looks up attribute values and prints entries and search results to standard output. Results
 * print their entries and entries their attributes, each line being formatted in full before it is
 * written; null pointers in the lists are skipped.
 */
#include "ldap/records.h"

#include <cstdio>

#include <fmt/format.h>

namespace ldap {

namespace {

std::string valueList(const std::vector<std::string>& values) {
  return fmt::format("[{}]", fmt::join(values, " "));
}

// Writing by length keeps NUL octets inside values, where a C string call would stop.
void writeOut(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// A negative indent counts as 0; converted directly to size_t it would become a huge length.
std::string indentText(int indent) { return std::string(indent > 0 ? static_cast<size_t>(indent) : 0, ' '); }

}  // namespace

void EntryAttribute::Print() const { writeOut(fmt::format("{}: {}\n", Name, valueList(Values))); }

void EntryAttribute::PrettyPrint(int indent) const {
  writeOut(fmt::format("{}{}: {}\n", indentText(indent), Name, valueList(Values)));
}

std::vector<std::string> Entry::GetAttributeValues(std::string_view attribute) const {
  for (const auto& a : Attributes) {
    if (a && a->Name == attribute) return a->Values;
  }
  return {};
}

std::string Entry::GetAttributeValue(std::string_view attribute) const {
  for (const auto& a : Attributes) {
    // An empty string can mean no such attribute, no values or an empty first value.
    if (a && a->Name == attribute) return a->Values.empty() ? std::string() : a->Values.front();
  }
  return {};
}

void Entry::Print() const {
  writeOut(fmt::format("DN: {}\n", DN));
  for (const auto& a : Attributes) {
    if (a) a->Print();
  }
}

void Entry::PrettyPrint(int indent) const {
  writeOut(fmt::format("{}DN: {}\n", indentText(indent), DN));
  for (const auto& a : Attributes) {
    // With indent 4 the DN line starts after 4 spaces and its attributes after 6.
    if (a) a->PrettyPrint(indent + 2);
  }
}

void SearchResult::Print() const {
  for (const auto& e : Entries) {
    if (e) e->Print();
  }
}

void SearchResult::PrettyPrint(int indent) const {
  for (const auto& e : Entries) {
    if (e) e->PrettyPrint(indent);
  }
}

}  // namespace ldap
