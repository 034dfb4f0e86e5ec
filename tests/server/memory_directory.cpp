/*
 * Builds entries in memory and answers the server's bind and search calls from them. Sample makes
 * its entries through the helpers and hands them to Add, which appends to a list and files a given
 * password under the DN in a map. Bind consults just the map and Search just the list, so an entry
 * without a password can be found but not bound as. No lock guards either container, so entries
 * must be added before serving starts.
 */
#include "tests/server/memory_directory.h"

#include "ldap/ldap.h"

namespace servertest {
namespace {

std::shared_ptr<const ldap::Entry> entry(
    std::string dn, std::vector<std::pair<std::string, std::vector<std::string>>> attributes) {
  auto e = std::make_shared<ldap::Entry>();
  e->DN = std::move(dn);
  for (auto& [name, values] : attributes) {
    auto a = std::make_shared<ldap::EntryAttribute>();
    a->Name = name;
    a->Values = values;
    e->Attributes.push_back(std::move(a));
  }
  return e;
}

std::shared_ptr<const ldap::Entry> account(const std::string& uid, const std::string& cn,
                                           const std::string& number) {
  return entry("uid=" + uid + ",ou=people," + SampleBaseDN,
               {{"objectClass", {"posixAccount", "shadowAccount"}},
                {"uid", {uid}},
                {"cn", {cn}},
                {"uidNumber", {number}},
                {"gidNumber", {"5000"}},
                {"homeDirectory", {"/home/" + uid}},
                {"loginShell", {"/bin/bash"}},
                {"mail", {uid + "@example.org"}},
                {"sshPublicKey", {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB" + uid + " " + uid}}});
}

}  // namespace

std::shared_ptr<MemoryDirectory> MemoryDirectory::Sample() {
  auto d = std::make_shared<MemoryDirectory>();
  d->Add(account("alice", "Alice Liddell", "5001"), "alicepw");
  d->Add(account("bob", "Bob Builder", "5002"), "bobpw");
  // Added without a password, so a bind as the group fails. Its gidNumber 5000 matches the
  // accounts, and memberUid holds their uid values, not DNs.
  d->Add(
      entry(std::string("cn=staff,ou=groups,") + SampleBaseDN, {{"objectClass", {"posixGroup"}},
                                                                {"cn", {"staff"}},
                                                                {"gidNumber", {"5000"}},
                                                                {"memberUid", {"alice", "bob"}}}));
  return d;
}

void MemoryDirectory::Add(std::shared_ptr<const ldap::Entry> e, std::string password) {
  // Reads the DN before the next line moves e away. Adding a DN twice replaces its password but
  // lists both entries.
  if (!password.empty()) passwords_[e->DN] = std::move(password);
  entries_.push_back(std::move(e));
}

boost::asio::awaitable<ldap::BindOutcome> MemoryDirectory::Bind(std::string bindDN,
                                                                std::string bindSimplePw,
                                                                ldap::ServerConn&) {
  // Both must be empty for an anonymous bind. A DN with an empty password goes on to the lookup
  // and fails, as Add stores no empty passwords.
  if (bindDN.empty() && bindSimplePw.empty())
    co_return ldap::BindOutcome{ldap::LDAPResultSuccess, {}};
  auto it = passwords_.find(bindDN);
  bool good = it != passwords_.end() && it->second == bindSimplePw;
  co_return ldap::BindOutcome{good ? ldap::LDAPResultSuccess : ldap::LDAPResultInvalidCredentials,
                              {}};
}

boost::asio::awaitable<ldap::SearchOutcome> MemoryDirectory::Search(std::string,
                                                                    ldap::SearchRequest,
                                                                    ldap::ServerConn&) {
  ldap::SearchOutcome out;
  // Copies the shared pointers, not the entries, so results share the directory's read-only
  // objects.
  out.Result.Entries = entries_;
  co_return out;
}

boost::asio::awaitable<void> MemoryDirectory::Close(ldap::ServerConn&) { co_return; }

}  // namespace servertest
