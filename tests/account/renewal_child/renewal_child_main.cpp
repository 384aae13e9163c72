// One of two processes that renew the same stored hub session at once. It
// reads the session, says it is ready, waits for the go signal, renews, and
// prints the token reference of the session it ends with (never the token).
//
//   zelqa_renewal_child READY_FILE GO_FILE
// The account home comes from ZELQA_ACCOUNT_HOME, the store from the session bus.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "account/account_context.h"
#include "account/account_refs.h"
#include "account/renewal.h"
#include "account/session_store.h"
#include "testing/wait_limit.h"

int main(int argc, char** argv) {
  using namespace zelqa;
  if (argc != 3) {
    std::cerr << "usage: zelqa_renewal_child READY_FILE GO_FILE\n";
    return 2;
  }
  account::AccountContext context;
  auto session = account::read_hub_session();
  if (!session) {
    std::cout << "error: " << session.error().message << "\n";
    return 1;
  }
  std::ofstream(argv[1]) << "ready\n";
  const auto give_up = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  while (!std::filesystem::exists(argv[2])) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::cout << "error: no go signal\n";
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto renewed = account::refresh_hub_session(context, *session, /*force=*/false);
  if (!renewed) {
    std::cout << "error: " << renewed.error().message << "\n";
    return 1;
  }
  std::cout << "token_ref: "
            << account::session_token_ref(renewed->hub, renewed->token, renewed->session_epoch) << "\n";
  return 0;
}
