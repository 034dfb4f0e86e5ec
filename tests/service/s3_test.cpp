// S3 addressing, credentials and request signing. The signing check runs the
// real fetch against a loopback listener that records the request.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "service/config/s3.h"

namespace veyrun {
namespace {

TEST(ParseS3Location, SplitsAtTheFirstSlash) {
  auto loc = ParseS3Location("bucket/dir/app.toml");
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->Bucket, "bucket");
  EXPECT_EQ(loc->Key, "dir/app.toml");
  auto bad = ParseS3Location("bucket");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid S3 URL: bucket");
}

TEST(KnownRegion, EveryRegionOfTheOldListAndTheNewerOnes) {
  for (const char* r : {"us-east-1", "us-west-1", "us-west-2", "eu-west-1", "ap-southeast-1",
                        "ap-southeast-2", "ap-northeast-1", "sa-east-1", "cn-north-1", "us-east-2",
                        "eu-central-1", "eu-north-1", "ap-south-1", "ca-central-1",
                        "me-central-1", "il-central-1", "us-gov-west-1", "cn-northwest-1"}) {
    SCOPED_TRACE(r);
    EXPECT_TRUE(KnownRegion(r));
  }
  for (const char* r : {"", "US-EAST-1", "us-east-1 ", "mars-1", "eu-west-9"}) {
    SCOPED_TRACE(r);
    EXPECT_FALSE(KnownRegion(r));
  }
}

TEST(S3ObjectURL, EndpointsAndAddressing) {
  struct Case {
    const char* endpoint;
    const char* region;
    S3Location loc;
    const char* url;
  } cases[] = {
      {"", "us-east-1", {"cfg", "dir/app.toml"}, "https://cfg.s3.us-east-1.amazonaws.com/dir/app.toml"},
      {"", "cn-north-1", {"cfg", "a"}, "https://cfg.s3.cn-north-1.amazonaws.com.cn/a"},
      {"", "eu-west-1", {"my.bucket", "a b+c"}, "https://s3.eu-west-1.amazonaws.com/my.bucket/a%20b%2Bc"},
      {"http://127.0.0.1:4568", "us-east-1", {"cfg", "dir/app.toml"},
       "http://127.0.0.1:4568/cfg/dir/app.toml"},
      {"http://127.0.0.1:4568/", "us-east-1", {"cfg", "k~_.-"}, "http://127.0.0.1:4568/cfg/k~_.-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(S3ObjectURL(c.endpoint, c.region, c.loc), c.url);
  }
}

TEST(CredentialsFromEnvironment, PairsAndFallback) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    Env env;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"aws pair", {{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "b"}}, {{"a", "b"}}},
      {"aws wins over ec2",
       {{"AWS_ACCESS_KEY_ID", "a"}, {"AWS_SECRET_ACCESS_KEY", "b"}, {"EC2_ACCESS_KEY", "c"}, {"EC2_SECRET_KEY", "d"}},
       {{"a", "b"}}},
      {"ec2 fallback", {{"EC2_ACCESS_KEY", "c"}, {"EC2_SECRET_KEY", "d"}}, {{"c", "d"}}},
      {"half ec2", {{"EC2_ACCESS_KEY", "c"}}, std::nullopt},
      {"half aws, full ec2", {{"AWS_ACCESS_KEY_ID", "a"}, {"EC2_ACCESS_KEY", "c"}, {"EC2_SECRET_KEY", "d"}},
       std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = CredentialsFromEnvironment([&](const char* n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->AccessKeyID, c.want->first);
      EXPECT_EQ(got->SecretAccessKey, c.want->second);
    }
  }
}

// Accepts one HTTP request on 127.0.0.1, keeps its head, answers with `reply`.
class RecordingListener {
 public:
  explicit RecordingListener(std::string reply) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request_.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(c, reply.data(), reply.size(), 0);
      ::close(c);
    });
  }
  ~RecordingListener() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  std::string Request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  std::string Header(const std::string& name) {
    std::string req = Request();
    auto at = req.find("\r\n" + name + ": ");
    if (at == std::string::npos) return {};
    at += name.size() + 4;
    return req.substr(at, req.find("\r\n", at) - at);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

const char* const okReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";

S3GetRequest exampleRequest(uint16_t port, std::vector<std::string> headers) {
  // The credentials and request of the GET Object example in AWS's Signature
  // Version 4 documentation, carried to the loopback listener.
  S3GetRequest req;
  req.URL = "http://examplebucket.s3.amazonaws.com/test.txt";
  req.Region = "us-east-1";
  req.Credentials = {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};
  req.Headers = std::move(headers);
  req.ConnectTo = {"examplebucket.s3.amazonaws.com:80:127.0.0.1:" + std::to_string(port)};
  req.Attempts = 1;
  return req;
}

TEST(S3Get, SignsTheDocumentedGetObjectExample) {
  RecordingListener listener(okReply);
  auto body = S3Get(exampleRequest(
      listener.Port(),
      {"x-amz-date: 20130524T000000Z", "Range: bytes=0-9",
       "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "hello");
  EXPECT_EQ(listener.Header("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(S3Get, UnsignedPayloadIsWhatGetsSigned) {
  // Expected signature computed separately over the canonical request whose
  // payload hash line reads UNSIGNED-PAYLOAD, as S3 verifies it.
  RecordingListener listener(okReply);
  auto body = S3Get(exampleRequest(listener.Port(), {"x-amz-date: 20130524T000000Z",
                                                     std::string(UnsignedPayloadHeader)}));
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(listener.Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");
  EXPECT_EQ(listener.Header("Authorization"),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=5c0d4ff29e72b8f94c5b6720369921e587e39bf7a64e456887dec4b43a2d1b77");
}

TEST(S3Get, ErrorAnswersNameTheCodeAndNeverTheSecret) {
  RecordingListener listener(
      "HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n"
      "<Error><Code>AccessDenied</Code><Message>no</Message></Error>");
  auto body = S3Get(exampleRequest(listener.Port(), {std::string(UnsignedPayloadHeader)}));
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error(), "S3 GET http://examplebucket.s3.amazonaws.com/test.txt: HTTP status 403: AccessDenied");
  EXPECT_EQ(body.error().find("wJalrXUtnFEMI"), std::string::npos);
}

// The object's Last-Modified dates the entries; an answer without one leaves the epoch.
TEST(FetchS3Object, KeepsTheLastModifiedTime) {
  struct Case {
    const char* name;
    std::string reply;
    std::chrono::system_clock::time_point modified;
  } cases[] = {
      {"with the header",
       "HTTP/1.1 200 OK\r\nLast-Modified: Sat, 14 Mar 2026 15:09:26 GMT\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello",
       std::chrono::system_clock::time_point(std::chrono::seconds(1773500966))},
      {"without", okReply, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingListener listener(c.reply);
    auto object = FetchS3Object("http://127.0.0.1:" + std::to_string(listener.Port()), "us-east-1",
                                {"AKIAIOSFODNN7EXAMPLE", "secret"}, {"bucket", "veyrun.toml"});
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(object->Body, "hello");
    EXPECT_EQ(object->LastModified, c.modified);
  }
}

// Temporary credentials: the token goes with the request, under the signature.
TEST(FetchS3Object, SendsTheSessionTokenSigned) {
  for (const std::string token : {"", "FwoGZXIvYXdzEXAMPLETOKEN"}) {
    SCOPED_TRACE(token);
    RecordingListener listener(okReply);
    const S3Credentials credentials{"ASIAEXAMPLE", "secret", token};
    auto object = FetchS3Object("http://127.0.0.1:" + std::to_string(listener.Port()), "us-east-1", credentials,
                                {"bucket", "veyrun.toml"});
    ASSERT_TRUE(object) << object.error();
    EXPECT_EQ(listener.Header("x-amz-security-token"), token);
    EXPECT_EQ(listener.Header("Authorization").find("x-amz-security-token") != std::string::npos, !token.empty())
        << listener.Header("Authorization");
  }
}

}  // namespace
}  // namespace veyrun
