/*
 * Fixes the text forms of saved servers, the draft sent by a save, and secrets with their main
 * entries, and checks how a long secret is cut into pieces. Most tests are tables: a row's text
 * goes through a reader, and the result is compared with a record, a written text or a part of the
 * error. Hosts are also written back, so reader and writer are held to the same form. The last
 * test cuts a text and joins the pieces again, checking the piece sizes in bytes on the way.
 */
#include "records/ssh_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json_strict.h"
#include "records/ssh_secret.h"
#include "testing/matchers.h"

namespace zelqa::records {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;

// All ten members are set, the optional ones too, so a field lost on the way through the file
// makes the round trip fail. The values follow member order, with the worker node between the user
// name and auth.
Host full_host() {
  return Host{"0b6c3f1e-2d9a-4c1b-8e7f-5a4d3c2b1a09", "测序服务器", "10.0.0.5", 2222, "lin", "node-7",
              "key",  true, "SHA256:abc", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA"};
}

// How "hosts.json" reads: missing optional keys are none, unknown keys are
// dropped, the array form reads, and a port outside 0..65535, a repeated key
// or a wrong type refuses the whole file. Each readable row is written back
// in the fixed form, with none as null.
TEST(SshHostRecords, HostsFileTable) {
  // Stops right after the port key, so a row supplies the port as raw JSON (22, 22.5 or a quoted
  // "22") and can add more members before tail closes the object.
  const std::string head = R"({"id":"a","name":"n","host":"h","port":)";
  // Already holds username, auth and selected. Rows that test other values for these write their
  // own ending, because adding tail as well would repeat the keys and the row would be refused for
  // that reason instead.
  const std::string tail = R"(,"username":"u","auth":"password","selected":false})";
  // Takes the port as text so that one layout serves 0, 22 and 65535. The three unset members are
  // written as null, and there is no final newline.
  const auto written_with_port = [](std::string port) {
    return "[\n  {\n    \"id\": \"a\",\n    \"name\": \"n\",\n    \"host\": \"h\",\n    \"port\": " + port +
           ",\n    \"username\": \"u\",\n    \"workerNodeId\": null,\n    \"auth\": \"password\",\n"
           "    \"selected\": false,\n    \"fingerprint\": null,\n    \"hostKey\": null\n  }\n]";
  };
  const std::string written_minimal = written_with_port("22");
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> written;  // none: the file does not read
  };
  // The array form needs all ten values, nulls included: the row with nine is refused. Ports are
  // tried on both sides of each limit, -1 and 0, then 65535 and 65536.
  const std::vector<Case> cases = {
      {"empty list", "[]", "[]"},
      {"empty list with white space", " \n[ ]\n\t", "[]"},
      {"optional keys missing", "[" + head + "22" + tail + "]", written_minimal},
      {"optional keys null",
       "[" + head + R"(22,"workerNodeId":null,"fingerprint":null,"hostKey":null)" + tail + "]",
       written_minimal},
      {"unknown keys dropped", "[" + head + R"(22,"colour":"red","extra":{"x":[1]})" + tail + "]",
       written_minimal},
      {"array form", R"([["a","n","h",22,"u",null,"password",false,null,null]])", written_minimal},
      {"port 0 reads", "[" + head + "0" + tail + "]", written_with_port("0")},
      {"port 65535", "[" + head + "65535" + tail + "]", written_with_port("65535")},
      {"port 65536", "[" + head + "65536" + tail + "]", std::nullopt},
      {"port -1", "[" + head + "-1" + tail + "]", std::nullopt},
      {"port as text", "[" + head + "\"22\"" + tail + "]", std::nullopt},
      {"port fraction", "[" + head + "22.5" + tail + "]", std::nullopt},
      {"missing id", R"([{"name":"n","host":"h","port":22,"username":"u","auth":"key","selected":true}])",
       std::nullopt},
      {"selected null", "[" + head + R"(22,"username":"u","auth":"key","selected":null}])", std::nullopt},
      {"repeated key", "[" + head + R"(22,"port":23)" + tail + "]", std::nullopt},
      {"array form too short", R"([["a","n","h",22,"u",null,"password",false,null]])", std::nullopt},
      {"not an array", "{" + head.substr(1) + "22" + tail, std::nullopt},
      {"trailing text", "[] x", std::nullopt},
      {"not UTF-8", "[" + head + "22" + ",\"username\":\"\xff\",\"auth\":\"key\",\"selected\":true}]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = hosts_from_text(c.text);
    // A refused row has nothing to write back. The check is not fatal, so the remaining rows still
    // run.
    if (!c.written) {
      EXPECT_FALSE(read.has_value());
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_THAT(hosts_to_text(*read), HoldsValue(*c.written));
  }
}

// A full record keeps every field through the file, in key order, and the
// command answer carries the same form.
TEST(SshHostRecords, FullRecordRoundTrips) {
  // The second host leaves the worker node, fingerprint and host key unset, so the round trip
  // covers absent members as well as full ones.
  const std::vector<Host> hosts = {full_host(), Host{"b", "n", "::1", 22, "u", {}, "password", false, {}, {}}};
  const auto text = hosts_to_text(hosts);
  ASSERT_TRUE(text.has_value());
  EXPECT_THAT(hosts_from_text(*text), HoldsValue(hosts));
  const auto json = hosts_to_json(hosts);
  std::vector<std::string> keys;
  for (const auto& [key, value] : json[0].items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("id", "name", "host", "port", "username", "workerNodeId", "auth", "selected",
                                "fingerprint", "hostKey"));
  // An unset host key stays in the answer as null; the key is not dropped.
  EXPECT_EQ(json[1]["hostKey"], nullptr);
  EXPECT_EQ(json[0]["port"], 2222);
}

// The save's argument: no id is a new server, null texts are none, a port
// outside 0..65535 or a missing required key does not decode (naming the
// field), and the array form reads.
TEST(SshHostRecords, DraftTable) {
  struct Case {
    std::string name;
    std::string text;
    // None means that the draft must be refused, and then fault is a part of the expected error
    // text.
    std::optional<Draft> draft;
    std::string fault;
  };
  // In the edit row a null password is expected as {}, while the empty passphrase is expected as
  // "". The array form holds nine values, starting with a null id for a new server.
  const std::vector<Case> cases = {
      {"new server",
       R"({"name":"n","host":"h","port":22,"username":"u","auth":"password","password":"pw"})",
       Draft{{}, "n", "h", 22, "u", "password", "pw", {}, {}}, ""},
      {"edit with nulls",
       R"({"id":"a","name":"n","host":"h","port":22,"username":"u","auth":"key","password":null,)"
       R"("privateKey":"k","passphrase":""})",
       Draft{"a", "n", "h", 22, "u", "key", {}, "k", ""}, ""},
      {"array form", R"([null,"n","h",1,"u","key",null,"k",null])", Draft{{}, "n", "h", 1, "u", "key", {}, "k", {}},
       ""},
      {"port 65536", R"({"name":"n","host":"h","port":65536,"username":"u","auth":"key"})", std::nullopt, "port"},
      {"port -1", R"({"name":"n","host":"h","port":-1,"username":"u","auth":"key"})", std::nullopt, "port"},
      {"missing auth", R"({"name":"n","host":"h","port":22,"username":"u"})", std::nullopt, "auth"},
      {"password a number", R"({"name":"n","host":"h","port":22,"username":"u","auth":"key","password":5})",
       std::nullopt, "password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = base::parse_json_strict(c.text);
    // Every row is well-formed JSON, so a refusal further down comes from read_draft and not from
    // the parser.
    ASSERT_TRUE(value.has_value());
    const auto draft = read_draft(*value);
    if (c.draft) {
      ASSERT_TRUE(draft.has_value()) << draft.error().text();
      EXPECT_EQ(*draft, *c.draft);
    } else {
      ASSERT_FALSE(draft.has_value());
      EXPECT_THAT(draft.error().text(), HasSubstr(c.fault));
    }
  }
}

// Secrets and their main entries: fixed key order, compact; every key
// required; a revision is 32 lower-case hex digits, new each time; the
// reader takes any revision text.
TEST(SshSecretRecords, TextForms) {
  // The quote and the line breaks come out escaped, and the empty passphrase is still written.
  EXPECT_THAT(secret_to_text(Secret{"p\"w", "-----BEGIN KEY-----\nx\n", ""}),
              HoldsValue(std::string(R"({"password":"p\"w","privateKey":"-----BEGIN KEY-----\nx\n","passphrase":""})")));
  EXPECT_THAT(secret_from_text(R"({"passphrase":"c","privateKey":"b","password":"a","other":1})"),
              HoldsValue(Secret{"a", "b", "c"}));
  EXPECT_THAT(secret_from_text(R"(["a","b","c"])"), HoldsValue(Secret{"a", "b", "c"}));
  // An absent passphrase is refused, although an empty one is accepted.
  EXPECT_FALSE(secret_from_text(R"({"password":"a","privateKey":"b"})").has_value());
  // A repeated key is refused even when both values are the same.
  EXPECT_FALSE(secret_from_text(R"({"password":"a","password":"a","privateKey":"b","passphrase":""})").has_value());

  EXPECT_THAT(secret_parts_to_text(SecretParts{"0123abcd", 3}), HoldsValue(std::string(R"({"revision":"0123abcd","count":3})")));
  EXPECT_THAT(secret_parts_from_text(R"({"revision":"9f2c-anything","count":0})"),
              HoldsValue(SecretParts{"9f2c-anything", 0}));
  EXPECT_FALSE(secret_parts_from_text(R"({"revision":"r","count":-1})").has_value());
  // The text of a secret does not read as a main entry, since revision and count are missing.
  EXPECT_FALSE(secret_parts_from_text(R"({"password":"a","privateKey":"b","passphrase":""})").has_value());

  const std::string revision = new_secret_revision();
  EXPECT_THAT(revision, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // The thirteenth digit is fixed at 4, as in a random UUID written without hyphens, where 8 + 4
  // digits come before the version digit.
  EXPECT_EQ(revision[12], '4');
  EXPECT_NE(new_secret_revision(), revision);
}

// Pieces are at most 900 bytes and never cut a character: a 2- or 3-byte
// character at the cut starts the next piece; joined they give the text back.
TEST(SshSecretRecords, SplitAndJoin) {
  const std::string two = "\xc3\xa9";      // é
  const std::string three = "\xe5\xaf\x86";  // 密
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::size_t> sizes;
  };
  // Sizes count bytes, not characters. With 899 letters, a two-byte character and "b", a cut at
  // 900 would split the character, so the first piece stops at 899 and the next holds 2 + 1 = 3
  // bytes. With 898 letters the character ends exactly at 900 and stays in the first piece. Empty
  // text gives no pieces, and exactly 900 bytes give no empty second piece.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"900 bytes", std::string(900, 'a'), {900}},
      {"901 bytes", std::string(901, 'a'), {900, 1}},
      {"two-byte character on bytes 900 and 901", std::string(899, 'a') + two + "b", {899, 3}},
      {"two-byte character ending at 900", std::string(898, 'a') + two + "b", {900, 1}},
      {"three-byte character from byte 899", std::string(898, 'a') + three, {898, 3}},
      {"three-byte character from byte 900", std::string(899, 'a') + three, {899, 3}},
      {"262144 ASCII bytes", std::string(262144, 'x'), std::vector<std::size_t>(291, 900)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pieces = split_secret_text(c.text);
    std::vector<std::size_t> sizes;
    std::vector<std::string> copies;
    for (std::string_view piece : pieces) {
      sizes.push_back(piece.size());
      copies.emplace_back(piece);
    }
    // This row lists only its 291 full pieces. The last one holds 262144 - 291 * 900 = 244 bytes;
    // it is checked here and removed before the common comparison. The row is found by its name,
    // so the two strings must be changed together.
    if (c.name == "262144 ASCII bytes") {
      ASSERT_EQ(sizes.size(), 292u);
      EXPECT_EQ(sizes.back(), 262144u - 291u * 900u);
      sizes.pop_back();
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(join_secret_pieces(copies), c.text);
  }
}

}  // namespace
}  // namespace zelqa::records
