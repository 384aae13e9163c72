// The test hub as a program of its own, so that a person can sign in against
// it locally: it prints its address, serves until interrupted, and knows one
// account given on its command line.
//
//   zelqa_test_hub [--port N] [--username NAME] [--password TEXT] [--role ROLE]
//                  [--token-lifetime SECONDS]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "peers/test_hub.h"

namespace {

int usage() {
  std::fputs(
      "usage: zelqa_test_hub [--port N] [--username NAME] [--password TEXT] [--role ROLE]\n"
      "                      [--token-lifetime SECONDS]\n"
      "defaults: --username demo --password demo-password\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  zelqa::peers::TestHubOptions options;
  zelqa::peers::HubAccount account;
  // The local demonstration account; the password can be changed with --password.
  account.username = "demo";
  account.password = "demo-password";
  account.id = "5d6b3a2e-8c41-4f0e-9a7b-2c1d3e4f5a60";
  account.role = "user";
  account.authorizations = {"qa"};

  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    std::string value = argv[++i];
    if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::strtoul(value.c_str(), nullptr, 10));
    } else if (arg == "--username") {
      account.username = value;
    } else if (arg == "--password") {
      account.password = value;
    } else if (arg == "--role") {
      account.role = value;
    } else if (arg == "--token-lifetime") {
      options.token_lifetime = std::chrono::seconds(std::strtoll(value.c_str(), nullptr, 10));
    } else {
      return usage();
    }
  }

  // Block the stop signals before the server thread starts so that only
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto hub = zelqa::peers::TestHub::start(options);
  if (!hub) {
    std::cerr << hub.error().message << "\n";
    return 1;
  }
  (*hub)->add_account(account);
  // No phone receives the codes: they are shown here, for the SMS sign-in,
  // registration and binding.
  (*hub)->on_sms_sent([](std::string_view phone, std::string_view code) {
    std::cerr << "sms code for " << phone << ": " << code << std::endl;
  });
  std::cout << (*hub)->address() << std::endl;
  std::cerr << "account: " << account.username << " (password given by --password)\n";

  int received = 0;
  sigwait(&stop_signals, &received);
  return 0;
}
