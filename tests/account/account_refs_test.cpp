// The account, session-epoch and token references, against digests computed
// outside the program (sha256sum of the colon-joined text).
#include "account/account_refs.h"

#include <gtest/gtest.h>

namespace zelqa::account {
namespace {

constexpr const char* kHub = "https://hub.zelqa.example";
constexpr const char* kUser = "3f2b8c1e-0000-4000-8000-00000000abcd";

// The pieces are joined by single colons; a missing epoch hashes as "legacy", while an
// empty one stays empty.
TEST(AccountRefs, HashTheColonJoinedText) {
  EXPECT_EQ(account_ref(kHub, kUser),
            "2bdf6089b7825c73cfc395b36ec478ca9ea78218fa0605a14055b7a4899d94eb");
  EXPECT_EQ(session_epoch_ref(kHub, kUser, std::nullopt),
            "ee74c431ed96f07a126ef88cf5f2ab9c5c25d37776b72ad8b93fc68c191c243a");
  EXPECT_EQ(session_epoch_ref(kHub, kUser, "legacy"), session_epoch_ref(kHub, kUser, std::nullopt));
  EXPECT_EQ(session_epoch_ref(kHub, kUser, "e1"),
            "ec5b49929951e1da23bcac15be66d6cd2b800a5f36d315f28ede089e15d3641e");
  EXPECT_EQ(session_token_ref(kHub, "tok", std::nullopt),
            "1f63273d7434ca16dac5187791998cb9d0f08ed46bbff66ca51521d26e6a10b8");
  EXPECT_EQ(session_token_ref(kHub, "tok", ""),
            "739c66188f5f98ff4b87a8523e30dad29b74792f001e53b161b2ed97a7ac0854");
}

}  // namespace
}  // namespace zelqa::account
