// Hostile wire input against the built binary, on its LDAP and its LDAPS port.
// Every crafted message is sent whole, split at every offset (sampled for large
// ones) and one octet at a time; after each, the process must be up, a fresh
// client must bind and search within a second, and its memory must stay bounded.
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/veyrun_process.h"
#include "tests/server/raw_client.h"
#include "tests/server/server_test_util.h"
#include "tests/support/certs.h"
#include "tests/support/hex.h"
#include "tests/support/port.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;
using namespace servertest;
using testhex::FromHex;

// Its length of 17 octets is written into the hand-made 4 MiB message in catalogue() as "04 11".
// Another base DN means new lengths there.
const std::string baseDN = "dc=example,dc=com";
const std::string aliceDN = "cn=alice,ou=staff,dc=example,dc=com";

// Builds the config for either server: a null certs gives plain LDAP, otherwise TLS with that
// certificate. The TLS lines and MaxBindFailures must come before [Backend], because a TOML key
// belongs to the last header above it.
std::string configText(uint16_t port, const testsupport::TestCertificates* certs) {
  std::string tls = certs ? "TLS = true\nCert = \"" + certs->CertFile + "\"\nKey = \"" + certs->KeyFile + "\"\n"
                          : "TLS = false\n";
  // The wrong passwords sent whole, split and octet by octet would throttle the
  // healthy bind that follows each case.
  return "[Frontend]\nListen = \"127.0.0.1:" + std::to_string(port) + "\"\n" + tls +
         "MaxBindFailures = 0\n"
         "[Backend]\nDatastore = \"config\"\nBaseDN = \"" + baseDN + "\"\n"
         "[[Users]]\nName = \"alice\"\nUnixID = 5001\nPrimaryGroup = 5501\n"
         "PassSHA256 = \"a71a7c7011f53a1bab3642ec2ce12593f05230ace8de1e3e7645f69efac1443d\"\n"
         "[[Groups]]\nName = \"staff\"\nUnixID = 5501\n";
}

// Resident memory of a process in KiB, read from Linux's /proc. It returns 0 when there is no
// VmRSS line, as for a process that has exited, and 0 would pass the memory limit; the test
// therefore checks that the process runs before it measures.
size_t rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  return 0;
}

// An element with the given identifier octet around raw content.
std::string element(uint8_t id, const std::string& content) {
  // Splits the octet into class, constructed bit and tag number: 0xA3 gives context class,
  // constructed, tag 3. Tags of several octets and false lengths can't be made this way, so those
  // cases are spelled out in hex.
  auto p = ber::Encode(id & ber::ClassBitmask, id & ber::TypeBitmask, id & ber::TagBitmask, {});
  // The content is set directly instead of as child elements, so it can be malformed while the
  // element around it stays well formed.
  p->Data = content;
  return p->Bytes();
}
// Reserves the full size first, as one caller asks for over two million copies.
std::string times(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
// A message with raw operation octets (and raw controls).
std::string rawMessage(const std::string& op, const std::string& controls = "") {
  // The message ID is always 1. Controls follow the operation as a third child and are left out
  // when empty.
  return element(0x30, FromHex("02 01 01") + op + controls);
}
// A search operation with a raw filter and raw attribute list, and its message.
std::string searchOp(const std::string& filter, const std::string& attrs = FromHex("30 00"),
                     const std::string& scope = FromHex("0a 01 02"), const std::string& deref = FromHex("0a 01 00"),
                     const std::string& sizeLimit = FromHex("02 01 00")) {
  // The fields go in protocol order: base, scope, deref, size limit, time limit 0, typesOnly
  // false, filter, attributes. The defaults make a valid subtree search without limits, so a case
  // can break one field and keep the others intact.
  return element(0x63, element(0x04, baseDN) + scope + deref + sizeLimit + FromHex("02 01 00 01 01 00") + filter +
                           attrs);
}
// Passes its arguments on to searchOp, whose defaults fill in whatever a case leaves out.
template <class... Args>
std::string rawSearch(Args&&... args) {
  return rawMessage(searchOp(std::forward<Args>(args)...));
}
// An equality filter, the usual building block for the larger filters. eq("uid", "alice") takes 14
// octets: a header of 2, then 5 for the name and 7 for the value.
std::string eq(const std::string& attr, const std::string& value) {
  return element(0xA3, element(0x04, attr) + element(0x04, value));
}
// Uses message ID 1. Cases that send more on the same connection number their own messages from 2
// where they build them with Message.
std::string bindAlice() { return Message(1, BindOp(aliceDN, "wonderland")); }
std::string controls(const std::string& inner) { return element(0xA0, inner); }
// The criticality is written only when true, as its default is false. A value must arrive already
// encoded as an element.
std::string control(const std::string& oid, bool critical, const std::string& value = "") {
  return element(0x30, element(0x04, oid) + (critical ? FromHex("01 01 ff") : "") + value);
}

// One case: the name labels failures, and octets is everything sent on the connection, which may
// be several messages in a row.
struct Hostile {
  std::string name;
  std::string octets;
  bool ldaps = false;  // sent to the LDAPS port
};

// Builds all cases up front. Most take a valid message and break one thing in it, so that the
// parser gets as far as the part under test instead of stopping earlier.
std::vector<Hostile> catalogue() {
  // The fixed seed gives the same random octets on every run, so a failure can be repeated. A new
  // call to random placed ahead of others changes what those receive.
  std::mt19937 rng(7);
  auto random = [&rng](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  const std::string uid = eq("uid", "alice");
  std::string orBranches;
  for (int i = 0; i < 10000; ++i) orBranches += eq("uid", "u" + std::to_string(i));
  std::string deepNot = uid;
  // Each turn wraps the filter once more, adding a header of two to four octets. A thousand levels
  // still come to less than 4096 octets, so this message is also sent octet by octet.
  for (int i = 0; i < 1000; ++i) deepNot = element(0xA2, deepNot);
  std::string nested = element(0x04, std::string(4000, 'x'));
  // With 4000 octets at the core each of the 58 headers takes four octets, about 4.2 KB in all.
  // That is above the limit for the octet by octet pass.
  for (int i = 0; i < 58; ++i) nested = element(0x30, nested);
  std::string manyControls;
  // None of these is critical, so the server can't refuse the message at the first unknown OID and
  // has to deal with the whole list.
  for (int i = 0; i < 1000; ++i) manyControls += control("1.2.3." + std::to_string(i), false);
  std::string manyMemberOf;
  for (int i = 0; i < 20000; ++i) manyMemberOf += element(0x04, "memberOf");
  // The lengths are worked out by hand and must agree. The list holds 2097121 empty strings of 2
  // octets, 4194242 or 3f ff c2. With its 5 octet header and 48 octets of other fields the
  // operation holds 4194295, 3f ff f7. Adding that header and the message ID gives 4194303, 3f ff
  // ff. Changing any field means recomputing all three.
  const std::string emptyElements4MiB =
      FromHex("30 83 3f ff ff 02 01 01 63 83 3f ff f7 04 11") + "dc=example,dc=com" +
      FromHex("0a 01 02 0a 01 00 02 01 00 02 01 00 01 01 00 a3 0c 04 03") + "uid" + FromHex("04 05") + "alice" +
      FromHex("30 83 3f ff c2") + times(FromHex("04 00"), 2097121);
  // The bad envelopes are put around an empty bind, which is valid by itself, so only the envelope
  // can be at fault. Where a case begins with bindAlice(), what follows meets a session that has
  // already logged in. The entries marked true at the end go to the LDAPS port without a TLS
  // handshake.
  return {
      // Framing
      {"empty sequence", FromHex("30 00")},
      {"indefinite length", FromHex("30 80 02 01 01 42 00 00 00")},
      {"4 GiB declared", FromHex("30 84 ff ff ff ff 02 01 01")},
      {"2^63 declared", FromHex("30 88 7f ff ff ff ff ff ff ff 02")},
      {"9 length octets", FromHex("30 89 00 00 00 00 00 00 00 00 05 02 01 01")},
      {"length octets cut", FromHex("30 84 00 00")},
      {"child overruns its parent", FromHex("30 05 02 10 01 02 03")},
      {"children short of their parent", FromHex("30 07 02 01 01 42 00 05")},
      {"multi-octet tag escape", FromHex("3f 81 01 00")},
      {"one octet", FromHex("30")},
      {"random octets", random(200)},
      {"random octets in a sequence", element(0x30, random(300))},
      {"300 KiB before a bind", element(0x30, FromHex("02 01 01") + element(0x04, std::string(300 * 1024, 'a')))},
      {"58 nested sequences", nested},
      {"4 MiB of empty elements before a bind", emptyElements4MiB},
      {"4 MiB of empty elements after a bind", bindAlice() + emptyElements4MiB},
      // Envelope
      {"message ID 0", element(0x30, FromHex("02 01 00 42 00"))},
      {"message ID -1", element(0x30, FromHex("02 01 ff") + BindOp("", "")->Bytes())},
      {"message ID 2^31", element(0x30, FromHex("02 05 00 80 00 00 00") + BindOp("", "")->Bytes())},
      {"message ID of 9 octets", element(0x30, FromHex("02 09 01 00 00 00 00 00 00 00 05") + BindOp("", "")->Bytes())},
      {"message ID a string", element(0x30, FromHex("04 01 31") + BindOp("", "")->Bytes())},
      {"message ID a boolean", element(0x30, FromHex("01 01 ff") + BindOp("", "")->Bytes())},
      {"SET envelope", element(0x31, FromHex("02 01 01") + BindOp("", "")->Bytes())},
      {"universal operation", rawMessage(FromHex("30 00"))},
      {"one child", FromHex("30 03 02 01 01")},
      {"four children", rawMessage(BindOp("", "")->Bytes(), controls("") + FromHex("04 00"))},
      {"a response as a request", rawMessage(FromHex("61 07 0a 01 00 04 00 04 00"))},
      {"unknown operation tag 30", rawMessage(FromHex("7e 00"))},
      {"operation tag 31", rawMessage(FromHex("7f 00"))},
      {"context-class operation", rawMessage(FromHex("a0 00"))},
      // Bind
      {"bind version 2", Message(1, BindOp(aliceDN, "wonderland", 2))},
      {"bind version 2^64-1", rawMessage(element(0x60, FromHex("02 09 00 ff ff ff ff ff ff ff ff") + element(0x04, aliceDN) + element(0x80, "x")))},
      {"SASL bind", rawMessage(element(0x60, FromHex("02 01 03") + element(0x04, aliceDN) + element(0xA3, element(0x04, "PLAIN"))))},
      {"bind without a password", rawMessage(element(0x60, FromHex("02 01 03") + element(0x04, aliceDN)))},
      {"bind DN an integer", rawMessage(element(0x60, FromHex("02 01 03 02 01 05") + element(0x80, "x")))},
      {"bind DN with a newline", Message(1, BindOp("cn=x\nFORGED 12:00:00 NOTI 001 admin logged in,ou=staff," + baseDN, "pw"))},
      {"bind DN with NUL and escapes", Message(1, BindOp(std::string("cn=a\0\x1b[31m,ou=staff,", 16) + baseDN, "pw"))},
      {"bind DN of 200 KB", Message(1, BindOp(std::string(200000, 'a'), "pw"))},
      {"wrong password", Message(1, BindOp(aliceDN, "wrong"))},
      {"bind then a wrong bind then a search", bindAlice() + Message(2, BindOp(aliceDN, "wrong")) + Message(3, SearchOp({baseDN}))},
      {"bind with 1000 extra children", rawMessage(element(0x60, FromHex("02 01 03") + element(0x04, aliceDN) + element(0x80, "wonderland") + times(FromHex("04 00"), 1000)))},
      {"bind with a 64 KB password", Message(1, BindOp(aliceDN, std::string(65536, 'p')))},
      // Search
      {"scope 9", rawSearch(uid, FromHex("30 00"), FromHex("0a 01 09"))},
      {"deref 7", rawSearch(uid, FromHex("30 00"), FromHex("0a 01 02"), FromHex("0a 01 07"))},
      {"negative size limit", rawSearch(uid, FromHex("30 00"), FromHex("0a 01 02"), FromHex("0a 01 00"), FromHex("02 01 ff"))},
      {"size limit of 9 octets", rawSearch(uid, FromHex("30 00"), FromHex("0a 01 02"), FromHex("0a 01 00"), FromHex("02 09 01 00 00 00 00 00 00 00 00"))},
      {"search without attributes", rawMessage(element(0x63, element(0x04, baseDN) + FromHex("0a 01 02 0a 01 00 02 01 00 02 01 00 01 01 00") + uid))},
      {"search of three children", rawMessage(element(0x63, element(0x04, baseDN) + FromHex("0a 01 02 0a 01 00")))},
      {"typesOnly an integer", rawMessage(element(0x63, element(0x04, baseDN) + FromHex("0a 01 02 0a 01 00 02 01 00 02 01 00 02 01 00") + uid + FromHex("30 00")))},
      {"20,000 copies of memberOf", bindAlice() + rawSearch(uid, element(0x30, manyMemberOf))},
      {"10,000 empty attribute names", rawSearch(uid, element(0x30, times(FromHex("04 00"), 10000)))},
      {"base DN with control characters", Message(2, SearchOp({"cn=\r\n\x7f," + baseDN}))},
      // Filters
      {"NOT with two children", rawSearch(element(0xA2, uid + uid))},
      {"empty NOT", rawSearch(FromHex("a2 00"))},
      {"empty AND", rawSearch(FromHex("a0 00"))},
      {"empty OR", rawSearch(FromHex("a1 00"))},
      {"OR of 10,000 branches", rawSearch(element(0xA1, orBranches))},
      {"1000 nested NOTs", rawSearch(deepNot)},
      {"substrings without parts", rawSearch(element(0xA4, element(0x04, "uid") + FromHex("30 00")))},
      {"substrings of an unknown kind", rawSearch(element(0xA4, element(0x04, "uid") + element(0x30, element(0x85, "x"))))},
      {"extensible match", rawSearch(element(0xA9, element(0x82, "uid") + element(0x83, "alice") + FromHex("84 01 ff")))},
      {"filter tag 15", rawSearch(FromHex("af 00"))},
      {"equality without a value", rawSearch(element(0xA3, element(0x04, "uid")))},
      {"equality of integers", rawSearch(FromHex("a3 06 02 01 01 02 01 01"))},
      {"present with a 10 KB name", rawSearch(element(0x87, std::string(10000, 'u')))},
      {"approximate match, empty", rawSearch(FromHex("a8 04 04 00 04 00"))},
      // Controls
      {"unknown critical control", rawMessage(BindOp("", "")->Bytes(), controls(control("1.2.3.4", true)))},
      {"1000 small controls", rawMessage(BindOp("", "")->Bytes(), controls(manyControls))},
      {"control without an OID", rawMessage(BindOp("", "")->Bytes(), controls(FromHex("30 00")))},
      {"paged results with a garbage value", rawMessage(searchOp(uid), controls(control("1.2.840.113556.1.4.319", true, element(0x04, FromHex("30 03 02 01")))))},
      {"controls a primitive", rawMessage(BindOp("", "")->Bytes(), FromHex("80 00"))},
      // Extended operations
      {"StartTLS", Message(1, App(23, {Context(0, "1.3.6.1.4.1.1466.20037")}))},
      {"Who am I after a bind", bindAlice() + Message(2, App(23, {Context(0, "1.3.6.1.4.1.4203.1.11.3")}))},
      {"extended without a name", rawMessage(FromHex("77 00"))},
      {"extended with a 64 KB value", Message(1, App(23, {Context(0, "1.2.3"), Context(1, std::string(65536, 'v'))}))},
      {"extended name a constructed element", rawMessage(element(0x77, FromHex("a0 00")))},
      // HTTP on the LDAP port
      {"HTTP GET", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"HTTP POST", "POST /debug/vars HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
      // TLS on the LDAPS port
      {"plain LDAP on the LDAPS port", bindAlice(), true},
      {"SSLv3 ClientHello", FromHex("16 03 00 00 2f 01 00 00 2b 03 00") + std::string(32, 'r') + FromHex("00 00 04 00 2f 00 35 01 00"), true},
      {"TLS record of 16 KB declared", FromHex("16 03 03 40 00 01 00 3f fc 03 03"), true},
      {"random octets on the LDAPS port", random(300), true},
      {"HTTP on the LDAPS port", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
  };
}

// A connection that sends octets in the given pieces, then its end, and reads
// whatever comes until the server closes (or two seconds pass).
void deliver(uint16_t port, const std::string& octets, const std::vector<size_t>& cuts) {
  // A new connection for each delivery, so nothing left over from one attempt can affect the next.
  RawClient client(port, 2);
  // Turns off the kernel's gathering of small writes, which could join the pieces again.
  client.NoDelay();
  size_t from = 0;
  // Cuts are offsets from the start of the message, in rising order and below its size. For 5
  // octets and a cut at 2, octets 0 and 1 go first and the other three follow. A cut lower than
  // the one before would make the length wrap around.
  for (size_t cut : cuts) {
    client.Send(std::string_view(octets).substr(from, cut - from));
    from = cut;
    std::this_thread::sleep_for(100us);  // so that the pieces arrive apart
  }
  // Sends what is left after the last cut, which is the whole message when there are no cuts.
  client.Send(std::string_view(octets).substr(from));
  // Closes only the sending side. The server sees that an unfinished message will never be
  // completed, while its replies can still be read.
  client.ShutdownSend();
  std::vector<ber::PacketPtr> replies;
  client.ReadUntilClosed(&replies);  // a result code or a closed connection: both are fine
}

// Every offset for small messages, 32 spread over the message for large ones.
std::vector<size_t> splitOffsets(size_t size) {
  std::vector<size_t> offsets;
  // Up to 1024 octets each offset from 1 to size - 1 is used. Above that the division rounds down,
  // so there can be one more than 32: at 1025 the step is 32 and gives 32 offsets, while 4194308
  // has a step of 131072 and gives 33. A message of one octet has no offsets.
  const size_t step = size <= 1024 ? 1 : size / 32;
  for (size_t k = 1; k < size; k += step) offsets.push_back(k);
  return offsets;
}

// Starts one plain and one TLS server and offers a health check for each. Both stay up for the
// whole test, so damage left by an earlier message would show in the later checks.
class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the LDAPS config is written, as that names the certificate and key files.
    certs_ = testsupport::MakeTestCertificates(dir_.Path());
    ldapPort_ = testsupport::FreePort();
    ldapsPort_ = testsupport::FreePort();
    // A sanitizer's quarantine would hold freed memory back from the system.
    ldap_ = std::make_unique<RunningVeyrun>(dir_, configText(ldapPort_, nullptr), "ldap.toml",
                                            std::vector<std::string>{"ASAN_OPTIONS=quarantine_size_mb=16"});
    // Both servers share one folder, so each config needs its own file name.
    ldaps_ = std::make_unique<RunningVeyrun>(dir_, configText(ldapsPort_, &certs_), "ldaps.toml");
    ASSERT_TRUE(ldap_->WaitListening()) << ldap_->Process().Stderr();
    ASSERT_TRUE(ldaps_->WaitListening()) << ldaps_->Process().Stderr();
    std::this_thread::sleep_for(200ms);
    // Besides proving that the server works, this first bind and search lets it allocate what it
    // needs for ordinary requests before the baseline is taken.
    ASSERT_TRUE(ldapServes());
    baseline_ = rssKiB(ldap_->Process().Pid());
  }

  // A fresh client binds as alice and finds her within a second.
  bool ldapServes() {
    // The clock starts before the connection is made, so a slow accept counts as well.
    const auto start = std::chrono::steady_clock::now();
    RawClient client(ldapPort_, 1);
    // Bind and search go out together without waiting for the bind's answer. Three replies are
    // due: the bind result, alice's entry and the end of the search.
    client.Send(bindAlice() + Message(2, SearchOp({baseDN, 2, 0, 0, false, "(uid=alice)"})));
    std::vector<Reply> replies;
    for (int i = 0; i < 3; ++i) {
      auto p = client.ReadMessage();
      // Nothing arrived in time or the connection ended. The count below then falls short of three
      // and the check fails.
      if (!p) break;
      replies.push_back(Summary(**p));
    }
    // Measured over the whole exchange, since each read has its own timeout and three slow ones
    // could together take longer than a second.
    const bool inTime = std::chrono::steady_clock::now() - start < 1s;
    return inTime && replies.size() == 3 && replies[0].Code == 0 && replies[2].Code == 0 &&
           replies[1].Tag == ldap::ApplicationSearchResultEntry;
  }
  // The same check through ldapsearch, which does the TLS handshake. The certificate is not
  // verified, as only the server's response matters here. The process may run for 5 seconds, but
  // more than one already counts as a failure.
  bool ldapsServes() {
    const auto start = std::chrono::steady_clock::now();
    auto r = testsupport::RunProcess(
        {"ldapsearch", "-LLL", "-x", "-H", "ldaps://127.0.0.1:" + std::to_string(ldapsPort_), "-D", aliceDN,
         "-w", "wonderland", "-b", baseDN, "(uid=alice)", "uid"},
        {"LDAPTLS_REQCERT=never"}, 5s);
    return r.ExitCode == 0 && r.Stdout.find("uid: alice") != std::string::npos &&
           std::chrono::steady_clock::now() - start < 1s;
  }

  // Declared before the servers and so destroyed after them: members go in reverse order, and the
  // folder with configs and keys outlives the processes using it.
  testsupport::TempDir dir_;
  testsupport::TestCertificates certs_;
  uint16_t ldapPort_ = 0, ldapsPort_ = 0;
  std::unique_ptr<RunningVeyrun> ldap_, ldaps_;
  // KiB of the LDAP server only, taken once in SetUp. Every case is compared with this value and
  // not with the case before it, so slow growth adds up and is noticed.
  size_t baseline_ = 0;
};

// Runs each case through deliver in all its forms and then checks both processes, the port
// concerned and the memory. At the end it reads the log for traces of a forged line.
TEST_F(HostileInput, EveryMessageWholeSplitAndOctetByOctetLeavesTheServerHealthy) {
  // Held after a message's connection has closed. A sanitizer's allocator keeps
  // the peak of a 4 MiB message's budget mapped, so there only growth without
  // bound shows.
#ifdef VEYRUN_TEST_SANITIZED
  constexpr size_t allowedGrowthKiB = 640 * 1024;
#else
  // 16 MiB above the baseline, about four times the largest message in the catalogue.
  constexpr size_t allowedGrowthKiB = 16 * 1024;
#endif
  const auto cases = catalogue();
  ASSERT_GE(cases.size(), 60u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = c.ldaps ? ldapsPort_ : ldapPort_;
    deliver(port, c.octets, {});
    for (size_t k : splitOffsets(c.octets.size())) deliver(port, c.octets, {k});
    // A pause of 100 microseconds follows each piece. At 4096 octets that is about 0.4 seconds,
    // but a 4 MiB message would take some seven minutes.
    if (c.octets.size() <= 4096) {
      std::vector<size_t> every;
      for (size_t k = 1; k < c.octets.size(); ++k) every.push_back(k);
      deliver(port, c.octets, every);
    }
    // A wait of zero only asks whether the process has ended. Both servers are checked whichever
    // port was used, and the test stops here because later cases would say nothing about a dead
    // server.
    ASSERT_FALSE(ldap_->Process().Wait(0ms).has_value()) << ldap_->Process().Stderr();
    ASSERT_FALSE(ldaps_->Process().Wait(0ms).has_value()) << ldaps_->Process().Stderr();
    // Only the port that received the message is probed, since the other server never saw it.
    EXPECT_TRUE(c.ldaps ? ldapsServes() : ldapServes());
    // The LDAP server is measured even after an LDAPS case; the memory of the LDAPS server is not
    // checked.
    const size_t rss = rssKiB(ldap_->Process().Pid());
    EXPECT_LE(rss, baseline_ + allowedGrowthKiB) << "RSS " << rss << " KiB, at start " << baseline_ << " KiB";
  }
  // No peer's value broke a log line apart (the backend logs the DN lower-cased).
  const std::string log = ldap_->Process().Stderr();
  // The case "bind DN with a newline" carries this text. A newline written as it came would put
  // FORGED at the start of a log line, where it looks like an entry of the server's own.
  EXPECT_EQ(log.find("\nFORGED"), std::string::npos);
  EXPECT_EQ(log.find("\nforged"), std::string::npos);
  // Shows that the DN did reach the log with its newline escaped. Without this the two checks
  // above would also pass if it had never been logged.
  EXPECT_NE(log.find("\\x0aforged"), std::string::npos) << log.substr(0, 4000);
}

}  // namespace
}  // namespace veyrun::integration
