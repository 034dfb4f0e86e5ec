#pragma once
// Why reading or decoding received octets failed.
#include <string>

namespace ber {

enum class ReadErrorKind {
  EndOfStream,  // the peer closed the stream (before or inside an element)
  TooLarge,     // declared length above the bound, or more than 8 length octets
  Malformed,    // inner lengths that do not fit their parent, a cut header, ...
  Io,           // any other failure of the underlying stream
};

struct ReadError {
  ReadErrorKind Kind = ReadErrorKind::Io;
  std::string Message;
  [[nodiscard]] bool IsEndOfStream() const { return Kind == ReadErrorKind::EndOfStream; }
};

}  // namespace ber
