// Java's JNDI LDAP provider (OpenJDK 17) against the built binary: the root DSE
// read to find the naming context, as Jenkins does, and a user search and login
// the way web applications wire it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/integration/client_directory.h"

namespace veyrun::integration {
namespace {

using namespace std::chrono_literals;

// The raw string needs its own delimiter because the search filter in the Java code contains a
// parenthesis followed by a quote, which would end a plain one. The first argument picks the mode:
// rootdse takes URI, DN and password; any other value is a login and adds the search base, the
// user name and that user's password. Attribute lines are sorted before printing, so the tests
// don't depend on the order JNDI returns them in. A login that finds nobody prints nothing and
// still exits with 0.
const char* const probeSource = R"java(
import java.util.*;
import javax.naming.*;
import javax.naming.directory.*;

public class Probe {
  static DirContext connect(String uri, String dn, String password) throws NamingException {
    Hashtable<String, String> env = new Hashtable<>();
    env.put(Context.INITIAL_CONTEXT_FACTORY, "com.sun.jndi.ldap.LdapCtxFactory");
    env.put(Context.PROVIDER_URL, uri);
    if (dn != null) {
      env.put(Context.SECURITY_AUTHENTICATION, "simple");
      env.put(Context.SECURITY_PRINCIPAL, dn);
      env.put(Context.SECURITY_CREDENTIALS, password);
    }
    return new InitialDirContext(env);
  }

  static void print(String dn, Attributes attrs) throws NamingException {
    List<String> lines = new ArrayList<>();
    for (NamingEnumeration<? extends Attribute> e = attrs.getAll(); e.hasMore();) {
      Attribute a = e.next();
      for (int i = 0; i < a.size(); i++) lines.add(a.getID() + ": " + a.get(i));
    }
    Collections.sort(lines);
    System.out.println("dn: " + dn);
    for (String l : lines) System.out.println(l);
  }

  public static void main(String[] args) throws Exception {
    String uri = args[1];
    if (args[0].equals("rootdse")) {
      // bound, as Jenkins reads it with its manager DN
      DirContext ctx = connect(uri, args[2], args[3]);
      print("", ctx.getAttributes("", new String[] {"namingContexts", "defaultNamingContext"}));
      ctx.close();
      return;
    }
    // login: a service bind finds the user, then the user binds with their password
    DirContext service = connect(uri, args[2], args[3]);
    SearchControls controls = new SearchControls();
    controls.setSearchScope(SearchControls.SUBTREE_SCOPE);
    controls.setReturningAttributes(new String[] {"uid", "uidNumber", "memberOf"});
    NamingEnumeration<SearchResult> found =
        service.search(args[4], "(&(objectClass=posixAccount)(uid={0}))", new Object[] {args[5]}, controls);
    while (found.hasMore()) {
      SearchResult r = found.next();
      print(r.getNameInNamespace(), r.getAttributes());
      for (String password : new String[] {args[6], args[6] + "-wrong"}) {
        try {
          connect(uri, r.getNameInNamespace(), password).close();
          System.out.println("login: ok");
        } catch (AuthenticationException e) {
          System.out.println("login: refused");
        }
      }
    }
    service.close();
  }
}
)java";

// Set up per test, not per suite: ctest would count a failed suite set-up as
// skipped tests (each test runs in a process of its own anyway).
class Jndi : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so a missing compiler or key store
  // shows up as a failure of the test itself.
  void SetUp() override {
    // Java requires the file name to match the public class Probe. The class file is written to
    // the same directory, which probe() later uses as the class path.
    dir_.Write("Probe.java", probeSource);
    auto javac = testsupport::RunProcess({"javac", "-d", dir_.Path().string(), (dir_.Path() / "Probe.java").string()},
                                         {}, 120s);
    ASSERT_EQ(javac.ExitCode, 0) << javac.Stderr;
    // The JVM trusts only the test CA, from a PKCS#12 store.
    trustStore_ = (dir_.Path() / "trust.p12").string();
    // -noprompt accepts the certificate without a question nobody could answer. The store password
    // must equal the trustStorePassword that probe() gives to the JVM.
    auto keytool = testsupport::RunProcess({"keytool", "-importcert", "-noprompt", "-alias", "testca", "-file",
                                            server_.Certificates().CAFile, "-keystore", trustStore_,
                                            "-storetype", "PKCS12", "-storepass", "changeit"},
                                           {}, 60s);
    ASSERT_EQ(keytool.ExitCode, 0) << keytool.Stdout << keytool.Stderr;
  }

  testsupport::ProcessResult probe(std::vector<std::string> args) const {
    // The -D settings and -cp must stand before the class name: whatever follows Probe is handed
    // to main as its arguments.
    std::vector<std::string> argv = {"java", "-Djavax.net.ssl.trustStore=" + trustStore_,
                                     "-Djavax.net.ssl.trustStorePassword=changeit", "-cp", dir_.Path().string(),
                                     "Probe"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testsupport::RunProcess(argv, {}, 60s);
  }

  // Constructed with the fixture, before SetUp runs, so the CA file already exists when keytool
  // imports it.
  ClientDirectory server_;
  testsupport::TempDir dir_;
  // Empty until SetUp sets it to a path inside dir_, so probe() may only be called after that.
  std::string trustStore_;
};

TEST_F(Jndi, FindsTheUserAndChecksThePassword) {
  // The same probe runs over both URIs and must print the same text; the trust store matters only
  // for the TLS one.
  for (const auto& uri : {server_.LdapURI(), server_.LdapsURI()}) {
    SCOPED_TRACE(uri);
    // The order is fixed by the indexes in main: args[2] and args[3] are the service bind, args[4]
    // is the base, args[5] fills {0} in the filter and args[6] is the password tried first.
    auto r = probe({"login", uri, directory::LookupDN, directory::LookupPassword, directory::BaseDN, "alice",
                    directory::AlicePassword});
    // Only an AuthenticationException is turned into "login: refused". Another error, such as a
    // failed TLS handshake, leaves main and makes java exit with a non-zero code, so it can't be
    // taken for a wrong password.
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr << server_.Logs();
    // An exact match also shows that one entry was found, since a second would print another dn
    // line. The last line is the attempt with "-wrong" appended to the password.
    EXPECT_EQ(r.Stdout,
              "dn: cn=alice,ou=wizards,dc=example,dc=com\n"
              "memberOf: cn=sre,ou=groups,dc=example,dc=com\nmemberOf: cn=wizards,ou=groups,dc=example,dc=com\n"
              "uid: alice\nuidNumber: 5001\n"
              "login: ok\nlogin: refused\n");
  }
}

TEST_F(Jndi, ReadsTheNamingContextFromTheRootDSE) {
  for (const auto& uri : {server_.LdapURI(), server_.LdapsURI()}) {
    SCOPED_TRACE(uri);
    auto r = probe({"rootdse", uri, directory::LookupDN, directory::LookupPassword});
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr << server_.Logs();
    // The name printed for the root DSE is empty, which leaves "dn: " with its trailing space.
    // Sorting puts defaultNamingContext first.
    EXPECT_EQ(r.Stdout, "dn: \ndefaultNamingContext: dc=example,dc=com\nnamingContexts: dc=example,dc=com\n");
  }
}

}  // namespace
}  // namespace veyrun::integration
