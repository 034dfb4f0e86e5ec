// Framing, decoding and re-encoding of arbitrary octets. Decoding must never
// crash or read out of bounds; what decodes must re-encode to an element that
// frames as complete, decodes again to the same tree and re-encodes identically.
// The view reader must give the same verdict and the same tree as decoding.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "ber/element.h"
#include "ber/packet.h"
#include "ber/print.h"
#include "base/quote.h"
#include "ber/read.h"
#include "tests/support/packet_reader.h"

namespace {

constexpr size_t maxSize = 1 << 20;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::span<const uint8_t> asSpan(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

void checkSameTree(const ber::Packet& a, const ber::Packet& b) {
  check(a.ClassType == b.ClassType && a.TagType == b.TagType && a.Tag == b.Tag);
  check(a.Value == b.Value && a.Data == b.Data && a.ByteValue() == b.ByteValue());
  check(a.Children.size() == b.Children.size());
  for (size_t i = 0; i < a.Children.size(); ++i) checkSameTree(*a.Children.at(i), *b.Children.at(i));
}

void checkSameView(ber::Element e, const ber::Packet& p) {
  check(e.ClassType() == p.ClassType && e.TagType() == p.TagType && e.Tag() == p.Tag);
  const ber::Value value = e.Uint()     ? ber::Value(*e.Uint())
                           : e.Bool()   ? ber::Value(*e.Bool())
                           : e.String() ? ber::Value(std::string(*e.String()))
                                        : ber::Value();
  check(value == p.Value);
  if (!e.Constructed()) check(e.Content() == p.Data);
  std::string data;
  ber::AppendData(data, e);
  check(data == p.Data);
  check(e.ChildCount() == p.Children.size());
  size_t i = 0;
  for (ber::Element child : e) checkSameView(child, *p.Children.at(i++));
}

// Where decoding fails only for its budget, the view (which builds nothing) reads.
void checkView(std::string_view input, const base::Expected<ber::PacketPtr, ber::ReadError>& decoded) {
  auto view = ber::ReadElement(input);
  if (decoded) {
    check(view.has_value());
    checkSameView(*view, **decoded);
  } else if (decoded.error().Kind == ber::ReadErrorKind::Malformed) {
    check(!view.has_value() && view.error().Message == decoded.error().Message);
  }
}

void checkDecoded(const ber::Packet& p) {
  if (p.TagType == ber::TypeConstructed) {
    std::string children;
    for (const auto& c : p.Children) c->AppendBytes(children);
    check(children == p.Data);
    check(p.ByteValue().empty());
    for (const auto& c : p.Children) checkDecoded(*c);
  } else {
    check(p.Children.empty());
    check(p.ByteValue() == (p.ClassType == ber::ClassUniversal ? std::string_view(p.Data) : std::string_view()));
  }
}

void checkReencoding(const ber::Packet& p) {
  checkDecoded(p);
  const std::string bytes = p.Bytes();
  const ber::Frame f = ber::FrameElement(asSpan(bytes), SIZE_MAX);
  check(f.status == ber::Frame::Complete && f.size == bytes.size());
  auto again = ber::DecodePacket(bytes);
  check(again.has_value());
  checkSameTree(p, **again);
  check((*again)->Bytes() == bytes);
}

// Hands out the input a few octets at a time, then end of stream.
class ChunkReader : public testber::Reader {
 public:
  ChunkReader(std::string_view data, size_t chunk) : data_(data), chunk_(chunk) {}
  base::Expected<size_t, ber::ReadError> Read(std::span<uint8_t> into) override {
    if (data_.empty()) return base::unexpected(ber::ReadError{ber::ReadErrorKind::EndOfStream, "EOF"});
    const size_t n = std::min({into.size(), chunk_, data_.size()});
    std::copy_n(data_.begin(), n, into.begin());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const ber::Frame frame = ber::FrameElement({data, size}, maxSize);
  auto decoded = ber::DecodePacket(input);
  switch (frame.status) {
    case ber::Frame::NeedMore: check(!decoded); break;
    case ber::Frame::Complete: {
      check(frame.size <= size);
      auto prefix = ber::DecodePacket(input.substr(0, frame.size));
      check(prefix.has_value() == decoded.has_value());
      if (prefix) checkSameTree(**prefix, **decoded);
      break;
    }
    case ber::Frame::Invalid: break;
  }
  checkView(input, decoded);
  if (decoded) {
    checkReencoding(**decoded);
    (void)ber::FormatPacket(**decoded);
  }
  (void)base::QuoteForLog(input);

  // The same octets through a connection buffer, in pieces sized by the input,
  // give the same elements as decoding them one after another.
  ber::PacketBuffer buffer(maxSize);
  std::string_view rest = input;
  std::string_view pending = input;
  const size_t piece = size > 0 ? 1 + data[0] % 13 : 1;
  bool failed = false;
  while (!rest.empty() && !failed) {
    auto space = buffer.PrepareRead();
    const size_t n = std::min({space.size(), rest.size(), piece});
    std::copy_n(rest.begin(), n, space.begin());
    buffer.CommitRead(n);
    rest.remove_prefix(n);
    for (;;) {
      auto p = testber::TakePacket(buffer);
      if (!p) {
        failed = true;
        break;
      }
      if (!*p) break;
      const ber::Frame f = ber::FrameElement(asSpan(pending), maxSize);
      check(f.status == ber::Frame::Complete);
      auto direct = ber::DecodePacket(pending.substr(0, f.size));
      check(direct.has_value());
      checkSameTree(**p, **direct);
      pending.remove_prefix(f.size);
    }
  }

  // Views taken from a connection buffer read as decoding the same octets does.
  ber::PacketBuffer views(maxSize);
  rest = pending = input;
  failed = false;
  while (!rest.empty() && !failed) {
    auto space = views.PrepareRead();
    const size_t n = std::min({space.size(), rest.size(), piece + 1});
    std::copy_n(rest.begin(), n, space.begin());
    views.CommitRead(n);
    rest.remove_prefix(n);
    for (;;) {
      auto e = views.TakeElement();
      if (!e) {
        failed = true;
        break;
      }
      if (!*e) break;
      const ber::Frame f = ber::FrameElement(asSpan(pending), maxSize);
      check(f.status == ber::Frame::Complete && (*e)->Content().size() <= f.size);
      auto direct = ber::DecodePacket(pending.substr(0, f.size));
      if (direct) checkSameView(**e, **direct);
      pending.remove_prefix(f.size);
    }
  }

  // And through the blocking reader: the same elements, then a clean error.
  ChunkReader reader(input, size > 1 ? 1 + data[1] % 17 : 1);
  pending = input;
  for (;;) {
    auto p = testber::ReadPacket(reader, maxSize);
    if (!p) break;
    const ber::Frame f = ber::FrameElement(asSpan(pending), maxSize);
    check(f.status == ber::Frame::Complete);
    auto direct = ber::DecodePacket(pending.substr(0, f.size));
    check(direct.has_value());
    checkSameTree(**p, **direct);
    pending.remove_prefix(f.size);
  }
  return 0;
}
