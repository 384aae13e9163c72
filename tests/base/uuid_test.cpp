#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zelqa::base {
namespace {

// Fresh UUIDs carry the version-4 and RFC 4122 variant bits, print in the
// hyphenated lower-case form, read back, and do not repeat.
TEST(Uuid, MakeV4) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const Uuid id = Uuid::make_v4();
    EXPECT_EQ(id.bytes()[6] >> 4, 4);
    EXPECT_EQ(id.bytes()[8] & 0xc0, 0x80);
    const std::string text = id.to_string();
    ASSERT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_EQ(Uuid::parse(text), id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(std::regex_match(new_uuid_text(), form));
}

// The four text forms in either case name the same UUID; near misses do not read.
TEST(Uuid, ParseForms) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::vector<std::string> accepted = {
      canonical,
      "0F8FAD5B-D9CB-469F-A165-70867728950E",
      "0f8fad5bd9cb469fa16570867728950e",
      "0F8FAD5BD9CB469FA16570867728950E",
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "{0F8FAD5B-d9cb-469F-a165-70867728950E}",
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "urn:uuid:0F8FAD5B-D9CB-469F-A165-70867728950E",
  };
  for (const auto& text : accepted) {
    SCOPED_TRACE(text);
    const auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_string(), canonical);
  }
  const std::vector<std::string> refused = {
      "",
      "0f8fad5b-d9cb-469f-a165-70867728950",     // one digit short
      "0f8fad5b-d9cb-469f-a165-70867728950e0",   // one digit over
      "0f8fad5bd9cb469fa16570867728950",         // 31 digits
      "0f8fad5bd9cb469fa16570867728950e0",       // 33 digits
      "0f8fad5bd-9cb-469f-a165-70867728950e",    // hyphen moved
      "0f8fad5b-d9cb469f-a165-70867728950e-",    // hyphen moved to the end
      "0f8fad5b_d9cb_469f_a165_70867728950e",    // other separators
      "0f8fad5b-d9cb-469f-a165-70867728950g",    // not hex
      "0f8fad5b-d9cb-469f-a165-70867728950 ",    // space
      " 0f8fad5bd9cb469fa16570867728950e",       // 33 with a blank
      "{0f8fad5b-d9cb-469f-a165-70867728950e",   // brace open only
      "0f8fad5b-d9cb-469f-a165-70867728950e}",   // brace close only
      "{0f8fad5b-d9cb-469f-a165-70867728950e)",  // wrong closing bracket
      "{0f8fad5bd9cb469fa16570867728950e}",      // braces around the plain form
      "(0f8fad5b-d9cb-469f-a165-70867728950e)",  // parentheses
      "URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e",
      "urn:uid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "urn:uuid0f8fad5b-d9cb-469f-a165-70867728950e",
      "urn:uuid:0f8fad5bd9cb469fa16570867728950e",
      "urn:uuid:{0f8fad5b-d9cb-469f-a165-70867728950e}",
      "uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950e\n",
      "０f8fad5b-d9cb-469f-a165-70867728950e",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Uuid::parse(text).has_value());
  }
}

}  // namespace
}  // namespace zelqa::base
