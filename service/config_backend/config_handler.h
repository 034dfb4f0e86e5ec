#pragma once
// The config backend: binds, searches and compares answered from the users and
// groups of the configuration, kept in a Directory built when the handler is
// made, which makes each entry as it is asked for.
//
// DNs are compared as RFC 4514 names (ldap/dn.h): letter case and blanks around
// ',' and '=' do not matter. Names in bind DNs are matched without regard to
// letter case (with duplicates the last configured one wins); passwords are
// checked against the SHA-256 digest or the stored hash in constant time, slow
// hashes on the shared VerifyPool (Busy, 51, when it is full). A name that is
// not a user, or the wrong primary group, is checked against a dummy of the
// kind most users have and refused, so it costs what a wrong password costs.
//
// A search is offered the entries that can match its filter (Directory::
// Candidates), made as they are sent, and leaves filter, scope and attribute
// selection to the server; an object class that no entry has finds nothing.
// The root DSE (base "", scope base) is answered to anyone; every other search
// needs a bound connection. The operational attributes are added to the
// entries found only when the search names them, asks for "+" or tests them in
// its filter.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/expected.h"
#include "ldap/server/handler.h"
#include "service/config/config.h"
#include "service/config_backend/bind_table.h"
#include "service/config_backend/directory.h"
#include "service/config_backend/password.h"
#include "service/config_backend/user_credentials.h"

namespace veyrun {

class configHandler final : public ldap::Binder,
                            public ldap::Searcher,
                            public ldap::Comparer,
                            public ldap::Closer {
 public:
  // Unix time in seconds, for TOTP codes.
  using UnixClock = std::function<int64_t()>;

  // Logs a WARNING for each user whose PassSHA256 is not 64 hexadecimal digits
  // or whose PassHash, app password or TOTP secret cannot be used, one counting
  // the users with unsalted hashes, and one naming the groups that contain
  // themselves through MemberGroups. cfg must outlive the handler.
  explicit configHandler(const config& cfg, UnixClock clock = {});

  boost::asio::awaitable<ldap::BindOutcome> Bind(std::string bindDN, std::string bindSimplePw,
                                                 ldap::ServerConn& conn) override;
  boost::asio::awaitable<ldap::SearchOutcome> Search(std::string boundDN,
                                                     ldap::SearchRequest searchReq,
                                                     ldap::ServerConn& conn) override;
  boost::asio::awaitable<ldap::CompareOutcome> Compare(std::string boundDN, ldap::CompareRequest req,
                                                       ldap::ServerConn& conn) override;
  boost::asio::awaitable<void> Close(ldap::ServerConn& conn) override;

  // The same work without a coroutine frame (every hash checked on this thread).
  [[nodiscard]] ldap::BindOutcome bind(std::string_view bindDN, std::string_view password,
                                       const std::string& peer) const;
  [[nodiscard]] ldap::SearchOutcome search(std::string_view boundDN,
                                           const ldap::SearchRequest& req,
                                           const std::string& peer) const;
  // Whether a connection bound as boundDN with these credentials
  // (BindOutcome::Credentials) would still be: the account exists, is enabled
  // and has the same credentials. When not, logs why at NOTICE with the peer.
  [[nodiscard]] bool stillBound(std::string_view boundDN, uint64_t credentials,
                                const std::string& peer) const;
  // Compare True (6) or False (5) for an account or group, No Such Object (32)
  // for any other DN, Insufficient Access Rights (50) when not bound.
  [[nodiscard]] uint64_t compare(std::string_view boundDN, std::string_view dn,
                                 std::string_view attribute, std::string_view value,
                                 const std::string& peer) const;

  // The Name of the first group with that UnixID, or "".
  [[nodiscard]] std::string getGroupName(int64_t gid) const;
  // The DN of every group whose UnixID is in gids, each once, in no defined order.
  [[nodiscard]] std::vector<std::string> getGroupDNs(const std::vector<int64_t>& gids) const;
  // The account DN of every member of group gid (primary or other), each once.
  [[nodiscard]] std::vector<std::string> getGroupMembers(int64_t gid) const;
  // The name of every member of group gid, each once.
  [[nodiscard]] std::vector<std::string> getGroupMemberIDs(int64_t gid) const;

  [[nodiscard]] const Directory& Entries() const { return *directory_; }
  [[nodiscard]] const ldap::Entry& RootDSE() const { return *rootDSE_; }
  // The users a bind can name; BindUser::User leads to each one's configured
  // credentials in Config().Users.
  [[nodiscard]] const BindTable& BindUsers() const { return bindUsers_; }
  [[nodiscard]] const config& Config() const { return cfg; }
  // Password hashes and digests computed by binds, the dummy ones included.
  [[nodiscard]] uint64_t HashesChecked() const { return hashesChecked_.load(); }
  // What a bind for an unknown name is checked against: "PassSHA256" or a hash's Kind().
  [[nodiscard]] std::string_view DummyKind() const {
    return dummy_ ? credentials_[*dummy_]->Main()->Kind() : std::string_view("PassSHA256");
  }

 private:
  // A bind as far as it goes before its password is checked.
  struct bindAttempt {
    std::optional<ldap::BindOutcome> Answer;  // decided without a password
    std::string DN;                           // lower-cased, for the log
    std::optional<BindUser> User;             // nullopt: checked against the dummy, then refused
    std::string Refusal;                      // why there is no user
  };
  [[nodiscard]] bindAttempt prepareBind(std::string_view bindDN, std::string_view password,
                                        const std::string& peer) const;
  [[nodiscard]] bool slowCheck(const bindAttempt& attempt) const;
  [[nodiscard]] CredentialMatch checkPassword(const bindAttempt& attempt, std::string_view password) const;
  [[nodiscard]] ldap::BindOutcome finishBind(const bindAttempt& attempt, const CredentialMatch& match,
                                             const std::string& peer) const;
  void readCredentials();

  // The user an account DN (split, with `dn` its printed form) names, or why
  // there is none.
  [[nodiscard]] base::Expected<BindUser, std::string> findAccount(
      const std::optional<std::vector<std::string>>& rdns, const std::string& dn) const;
  void buildRootDSE();

  const config& cfg;
  std::optional<std::vector<std::string>> baseRDNs_;  // nullopt: BaseDN is not a DN
  // Keyed by NormalizeDNValue(Name), as the name appears in a normalized bind DN.
  BindTable bindUsers_;                                  // the last user of each name
  std::vector<std::unique_ptr<UserCredentials>> credentials_;  // by BindUser::User; null: PassSHA256 alone
  std::optional<uint32_t> dummy_;  // whose hash unknown names are checked against; nullopt: a SHA-256 digest
  UnixClock clock_;
  mutable std::atomic<uint64_t> hashesChecked_{0};
  std::unordered_map<std::string, size_t> groupByName_;  // -> last such group
  std::shared_ptr<const Directory> directory_;
  SharedEntry rootDSE_;
};

}  // namespace veyrun
