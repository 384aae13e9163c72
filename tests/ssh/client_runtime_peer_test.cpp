// The SSH client script as a program run from its build tree finds it: the
// Node of the development tree (a link to the system's Node) and the script
// with its installed library, answering a probe of a real sshd.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/runtime_locations.h"
#include "peers/sshd_peer.h"
#include "testing/run_process.h"

namespace zelqa::testing {
namespace {

nlohmann::json probe(const SshdPeer& peer) {
  const nlohmann::json request = {{"host", peer.host()},     {"hostKey", nullptr},  {"operation", "probe"},
                                  {"passphrase", ""},        {"password", ""},      {"port", peer.port()},
                                  {"privateKey", nullptr},   {"timeoutSeconds", 20}, {"username", "nobody"}};
  ProcessOptions options;
  options.stdin_text = request.dump();
  const auto script = app::runtime_component_dir("ssh") / "client.cjs";
  const ProcessRun run = run_process({app::node_exe_path().string(), script.string()}, options);
  EXPECT_FALSE(run.timed_out);
  return nlohmann::json::parse(run.stdout_text, nullptr, false);
}

// This test program's folder holds no runtime, so both paths lead into the
// development tree; the probe answers the peer's key, also after sshd was
// restarted on the same port with the same keys.
TEST(SshClientRuntime, DevelopmentTreeNodeRunsTheScriptAgainstSshd) {
  EXPECT_EQ(app::node_exe_path(), std::filesystem::path(source_path("resources/node/linux-x64/node")).lexically_normal());
  ASSERT_TRUE(std::filesystem::exists(app::node_exe_path())) << "the build links the system's Node there";

  auto peer = SshdPeer::start({.users = {"nobody"}, .rsa_host_key = false});
  ASSERT_TRUE(peer) << peer.error().message;
  const auto first = probe(**peer);
  ASSERT_TRUE(first.is_object()) << first.dump();
  EXPECT_EQ(first.value("hostKey", ""), (*peer)->host_keys().at(0));
  EXPECT_TRUE(first.value("fingerprint", "").starts_with("SHA256:"));

  const auto port = (*peer)->port();
  ASSERT_TRUE((*peer)->restart());
  EXPECT_EQ((*peer)->port(), port);
  EXPECT_EQ(probe(**peer), first);
  EXPECT_EQ((*peer)->accepted_sign_ins(), 0);
}

}  // namespace
}  // namespace zelqa::testing
