#pragma once
// Starts the built veyrun binary on a configuration written into a temp folder.
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace veyrun::integration {

inline std::string VeyrunBinary() { return VEYRUN_BINARY_DIR "/service/veyrun"; }

// Environment entries that hide any AWS or EC2 credentials of the test's own
// environment (an empty value counts as unset), and send any S3 request to a
// closed loopback port, never to the network.
inline std::vector<std::string> NoCredentials(std::string endpoint = "http://127.0.0.1:9") {
  return {"AWS_ACCESS_KEY_ID=", "AWS_SECRET_ACCESS_KEY=", "EC2_ACCESS_KEY=", "EC2_SECRET_KEY=",
          "AWS_ENDPOINT_URL=" + endpoint};
}

// Runs veyrun to its end with these arguments.
inline testsupport::ProcessResult RunVeyrun(std::vector<std::string> args,
                                            std::vector<std::string> env = NoCredentials()) {
  args.insert(args.begin(), VeyrunBinary());
  return testsupport::RunProcess(std::move(args), std::move(env), std::chrono::seconds(30));
}

// A veyrun serving `configText` until the object goes away.
class RunningVeyrun {
 public:
  // env: further "NAME=value" entries for the child.
  RunningVeyrun(const testsupport::TempDir& dir, const std::string& configText,
                const std::string& fileName = "veyrun.toml", std::vector<std::string> env = {}) {
    const std::string path = dir.Write(fileName, configText);
    std::vector<std::string> fullEnv = NoCredentials();
    fullEnv.insert(fullEnv.end(), env.begin(), env.end());
    process_ = std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{VeyrunBinary(), "-c", path}, std::move(fullEnv));
  }
  // True once the listening line is logged: the listener is open.
  bool WaitListening(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return process_->WaitForOutput("server listening on", timeout);
  }
  testsupport::ChildProcess& Process() { return *process_; }

 private:
  std::unique_ptr<testsupport::ChildProcess> process_;
};

}  // namespace veyrun::integration
