// A second process for the durable execution tests: one `durable_execute`
// (arguments as JSON) on the account home, or one receipt claim, its answer
// printed as one JSON line. The server's password comes in
// ZELQA_TEST_SERVER_PASSWORD, since a memory credential store dies with each
// process. A claim waits for its go file first, so that several line up.
//
//   durable_driver execute HOME NODE SCRIPT SERVER_ID ARGUMENTS
//   durable_driver claim CALLS_DIR KEY CALL_ID ARGS_HASH CANDIDATE GO_FILE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "os/memory_credential_store.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/execution/durable_execution.h"
#include "remote/execution/execution_receipts.h"

namespace {

using nlohmann::json;

void print(const json& answer) { std::printf("%s\n", answer.dump().c_str()); }

}  // namespace

int main(int argc, char** argv) {
  using namespace zelqa;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "execute" && argc == 7) {
    os::MemoryCredentialStore store;
    const char* password = std::getenv("ZELQA_TEST_SERVER_PASSWORD");
    if (!remote::connection::store_ssh_secret(
            store, argv[5],
            {.password = password ? password : "", .private_key = "", .passphrase = ""}))
      return 2;
    remote::connection::Servers servers(
        {.home = argv[2], .node = argv[3], .script = argv[4], .store = &store});
    auto answer = [&]() -> zelqa::base::Result<json> {
      TRY_ASSIGN(const auto call, remote::execution::execute_call(json::parse(argv[6])));
      return remote::execution::durable_execute(servers, call, {});
    }();
    print(answer ? *answer : json{{"error", answer.error().message}});
    return 0;
  }
  if (mode == "claim" && argc == 8) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!std::filesystem::exists(argv[7])) {
      if (std::chrono::steady_clock::now() > deadline) return 3;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto claim =
        remote::execution::claim_call_receipt(argv[2], {argv[3], argv[4], argv[5]}, argv[6]);
    print(claim ? json{{"executionId", claim->execution_id}, {"existed", claim->existed}}
                : json{{"error", claim.error().message}});
    return 0;
  }
  std::fprintf(stderr, "usage: durable_driver execute|claim ...\n");
  return 2;
}
