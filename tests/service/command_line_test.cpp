/*
 * Holds the usage text to its layout and runs ParseCommandLine over argument lists that lead to a
 * run, to help, to the version or to a usage error. The parser takes the arguments without the
 * program name and returns an action with Args, whose values are compared only when the action is
 * Run.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "service/config/command_line.h"

namespace veyrun {
namespace {

TEST(Usage, FifteenLinesWithDescriptionsAtColumn28) {
  std::vector<std::string> lines;
  std::istringstream in(usage);
  // getline yields no extra line for the final newline, so 15 lines together with the check of
  // back() mean that the text ends in exactly one.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(usage.back(), '\n');
  EXPECT_EQ(lines[0], "veyrun: securely expose your LDAP for external auth");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[3], "  veyrun [options] -c <file|s3url>");
  EXPECT_EQ(lines[6], "");
  // Counting from zero, columns 26 and 27 are blank and the description starts at 28. The size is
  // asserted first because the index 28 needs a longer line.
  for (size_t i = 8; i < 15; ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_GT(lines[i].size(), 28u);
    EXPECT_EQ(lines[i].substr(26, 2), "  ");
    EXPECT_NE(lines[i][28], ' ');
  }
  EXPECT_EQ(lines[11], "  -r <aws_region>           AWS Region [default: us-east-1].");
}

TEST(ParseCommandLine, Table) {
  using A = CommandLineAction;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    A action;
    std::string config;
    // Unset means that the option was not given, which the comparison keeps apart from an empty
    // value.
    std::optional<std::string> key, secret;
    std::string region;
  } cases[] = {
      {"short config", {"-c", "app.toml"}, A::Run, "app.toml", {}, {}, "us-east-1"},
      {"long config", {"--config", "app.toml"}, A::Run, "app.toml", {}, {}, "us-east-1"},
      {"long config with =", {"--config=s3://b/k"}, A::Run, "s3://b/k", {}, {}, "us-east-1"},
      {"all options", {"-K", "id", "-S", "sec", "-r", "eu-west-1", "-c", "s3://b/k"}, A::Run,
       "s3://b/k", "id", "sec", "eu-west-1"},
      {"options after -c", {"-c", "f", "-r", "sa-east-1"}, A::Run, "f", {}, {}, "sa-east-1"},
      {"help short", {"-h"}, A::Help, "", {}, {}, ""},
      {"help long", {"--help"}, A::Help, "", {}, {}, ""},
      {"help wins over -c", {"-c", "f", "--help"}, A::Help, "", {}, {}, ""},
      {"version", {"--version"}, A::Version, "", {}, {}, ""},
      {"no arguments", {}, A::UsageError, "", {}, {}, ""},
      {"no -c", {"-r", "us-east-1"}, A::UsageError, "", {}, {}, ""},
      {"-c without value", {"-c"}, A::UsageError, "", {}, {}, ""},
      {"unknown option", {"-c", "f", "-x"}, A::UsageError, "", {}, {}, ""},
      {"stray argument", {"-c", "f", "extra"}, A::UsageError, "", {}, {}, ""},
      {"alternation word alone", {"s3url>"}, A::UsageError, "", {}, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedCommandLine got = ParseCommandLine(c.args);
    ASSERT_EQ(got.Action, c.action);
    // The rows for other actions leave the remaining columns empty, so they must not be compared.
    if (c.action != A::Run) continue;
    EXPECT_EQ(got.Args.Config, c.config);
    EXPECT_EQ(got.Args.AwsKeyID, c.key);
    EXPECT_EQ(got.Args.AwsSecretKey, c.secret);
    EXPECT_EQ(got.Args.AwsRegion, c.region);
  }
}

TEST(ParseCommandLine, CheckOnlyWhenAsked) {
  EXPECT_FALSE(ParseCommandLine({"-c", "f"}).Args.Check);
  // --check is tried in front of -c and at the very end, as its place must not matter.
  for (const auto& args : {std::vector<std::string>{"--check", "-c", "f"}, {"-c", "s3://b/k", "-r", "x", "--check"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    ParsedCommandLine got = ParseCommandLine(args);
    ASSERT_EQ(got.Action, CommandLineAction::Run);
    EXPECT_TRUE(got.Args.Check);
  }
  // --check does not stand in for -c: without a configuration there is nothing to check.
  EXPECT_EQ(ParseCommandLine({"--check"}).Action, CommandLineAction::UsageError);
}

}  // namespace
}  // namespace veyrun
