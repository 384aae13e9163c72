// A test suite that shares one keyring per test process, with the Secret
// Service store on it: the store keeps its bus connection for the life of
// the process, so every case of the suite uses the same keyring.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "os/credential_store.h"
#include "os/secret_service_store.h"
#include "peers/keyring_session.h"

namespace zelqa::testing {

class KeyringSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = KeyringSession::start();
    ASSERT_TRUE(started) << started.error().message;
    session_ = std::move(*started).release();
    store_ = os::make_secret_service_store();
  }
  static void TearDownTestSuite() {
    store_.reset();
    delete session_;
    session_ = nullptr;
  }

  static inline KeyringSession* session_ = nullptr;
  static inline std::shared_ptr<os::CredentialStore> store_;
};

}  // namespace zelqa::testing
