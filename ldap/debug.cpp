/*
 * Passes finished lines to the logging sink, plain or as warnings, and prints packet trees only
 * while debugging is on.
 */
#include "ldap/debug.h"

#include "ber/print.h"
#include "logging/line_sink.h"

namespace ldap {

void LogPlain(std::string_view line) { veyrun::logging::WriteLine(line); }

void LogWarning(std::string_view line) { veyrun::logging::WriteWarningLine(line); }

void debugging::PrintPacket(const ber::Packet& packet, const ber::Labels& labels) const {
  if (On) ber::PrintPacket(packet, labels);
}

}  // namespace ldap
