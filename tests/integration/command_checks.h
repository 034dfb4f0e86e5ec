#pragma once
// A table of commands run inside a sandbox, each with the exit status and
// standard output it must give.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/integration/sandbox.h"

namespace veyrun::integration {

struct CommandCheck {
  const char* Name;
  std::vector<std::string> Argv;
  std::string Input;
  int Exit = 0;
  std::string Output;
  bool CheckOutput = true;  // off for commands whose output is only prompts (pamtester)
};

// `context` is called only on a failure, for the daemons' logs.
inline void ExpectCommands(Sandbox& sandbox, const std::vector<CommandCheck>& checks,
                           const std::function<std::string()>& context) {
  for (const auto& c : checks) {
    SCOPED_TRACE(c.Name);
    auto r = sandbox.Run(c.Argv, c.Input);
    bool ok = r.ExitCode == c.Exit && (!c.CheckOutput || r.Stdout == c.Output);
    EXPECT_EQ(r.ExitCode, c.Exit);
    if (c.CheckOutput) {
      EXPECT_EQ(r.Stdout, c.Output);
    }
    if (!ok) ADD_FAILURE() << "stderr: " << r.Stderr << "\n" << context();
  }
}

// A PAM login through the sandbox's /etc/pam.d/veyrun-login.
inline CommandCheck PamLogin(const char* name, const std::string& user, const std::string& password, bool ok) {
  return {name, {"pamtester", "veyrun-login", user, "authenticate", "acct_mgmt"}, password + "\n", ok ? 0 : 1, "",
          false};
}

}  // namespace veyrun::integration
