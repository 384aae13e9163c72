/*
 * Checks the D-Bus wire code without a bus: messages are built in memory, decoded and compared,
 * and session bus addresses are split into socket names. Calls come from encode_call, while
 * replies and signals are put together field by field with Writer. decode_message then gives the
 * header fields and a Reader, whose reads must follow the order of the body's signature. Several
 * malformed messages are one good reply with a single byte changed, so the byte offsets used there
 * depend on the layout that encode_reply writes.
 */
#include "os/secret_service/dbus_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "os/secret_service/dbus_connection.h"

namespace zelqa::os::dbus {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A reply as the bus delivers one, little-endian: the header fields a reply
// carries, then `body`.
std::string encode_reply(MessageType type, std::uint32_t reply_serial, std::string_view signature,
                         std::string_view body, std::string_view error_name = "") {
  Writer header;
  // The fixed part takes 16 bytes: byte order, type, flags and protocol version at 0 to 3, body
  // length at 4, serial at 8 and the length of the field array at 12. The malformed cases
  // overwrite bytes at these offsets.
  header.byte('l');
  header.byte(static_cast<std::uint8_t>(type));
  header.byte(1);
  header.byte(1);
  header.uint32(static_cast<std::uint32_t>(body.size()));
  header.uint32(77);
  // Each field is a struct of a code and a variant, and D-Bus starts structs on multiples of 8,
  // hence the alignment given here.
  const auto fields = header.begin_array(8);
  if (!error_name.empty()) {
    header.begin_struct();
    header.byte(4);
    header.variant("s");
    header.string(error_name);
  }
  header.begin_struct();
  header.byte(5);
  // This writes only the type of the variant; the value has to follow at once and be of that type.
  header.variant("u");
  header.uint32(reply_serial);
  // A field this client does not use, which it must step over.
  header.begin_struct();
  // Code 7 is the sender, which the reply test reads back as ":1.4".
  header.byte(7);
  header.variant("s");
  header.string(":1.4");
  if (!signature.empty()) {
    header.begin_struct();
    header.byte(8);
    header.variant("g");
    header.signature(signature);
  }
  header.end_array(fields);
  // The array is closed before padding, because the padding counts in neither the field length nor
  // the body length. For the search reply the fields end at byte 50, so six NUL bytes put the body
  // at 56, a multiple of 8 as D-Bus requires.
  std::string message = header.data();
  while (message.size() % 8 != 0) message.push_back('\0');
  return message + std::string(body);
}

// Body of type "aoao": a list with one path, then an empty one. The path's 43 characters, its
// 4-byte length and its NUL make 48 bytes after the list's own length, so the second list starts
// at 52 and the body is 56 bytes long.
std::string search_reply_body() {
  Writer body;
  for (const auto& list : {std::vector<std::string>{"/org/freedesktop/secrets/collection/login/1"},
                           std::vector<std::string>{}}) {
    // An object path opens with a uint32 length, so elements align to 4; the reader passes the
    // same number.
    const auto mark = body.begin_array(4);
    for (const auto& path : list) body.object_path(path);
    body.end_array(mark);
  }
  return body.data();
}

// A call is written so that reading it back gives its header fields and body.
TEST(DbusMessage, CallReadsBackWithItsBody) {
  Writer body;
  body.string("dh-ietf1024-sha256-aes128-cbc-pkcs7");
  body.variant("ay");
  // The size is given because the value starts with a NUL, where a plain literal would end.
  body.bytes(std::string("\x00\x01\xff", 3));
  ASSERT_TRUE(body.ok());
  // Body bytes name no types outside variants, so the signature "sv" must match what was written
  // above.
  auto bytes = encode_call({"org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                            "OpenSession", "sv", body.data()},
                           9);
  ASSERT_TRUE(bytes) << bytes.error();
  ASSERT_EQ(message_size(*bytes), bytes->size());
  auto message = decode_message(*bytes);
  ASSERT_TRUE(message) << message.error();
  EXPECT_EQ(message->type, MessageType::method_call);
  EXPECT_EQ(message->serial, 9u);
  EXPECT_EQ(message->signature, "sv");
  EXPECT_EQ(message->path, "/org/freedesktop/secrets");
  EXPECT_EQ(message->interface, "org.freedesktop.Secret.Service");
  EXPECT_EQ(message->member, "OpenSession");
  // Values are read in the order written, the variant as its signature first and then its value.
  Reader reader = message->reader();
  EXPECT_EQ(reader.string(), "dh-ietf1024-sha256-aes128-cbc-pkcs7");
  EXPECT_EQ(reader.signature(), "ay");
  EXPECT_EQ(reader.bytes(), std::string("\x00\x01\xff", 3));
  EXPECT_TRUE(reader.at_end());
}

// Replies in either byte order are read, errors with their name.
TEST(DbusMessage, RepliesInBothByteOrders) {
  auto search = decode_message(encode_reply(MessageType::method_return, 3, "aoao", search_reply_body()));
  ASSERT_TRUE(search) << search.error();
  EXPECT_EQ(search->reply_serial, 3u);
  EXPECT_EQ(search->sender, ":1.4");
  Reader reader = search->reader();
  std::vector<std::string> unlocked, locked;
  for (auto* list : {&unlocked, &locked}) {
    // The result marks where this list ends. The first list spans 48 bytes and yields one path;
    // the second spans 0, so its loop never runs.
    const auto end = reader.begin_array(4);
    while (reader.more(end)) list->push_back(reader.object_path());
  }
  EXPECT_TRUE(reader.at_end());
  EXPECT_THAT(unlocked, ElementsAre("/org/freedesktop/secrets/collection/login/1"));
  EXPECT_THAT(locked, IsEmpty());

  Writer error_body;
  error_body.string("The name org.freedesktop.secrets was not provided");
  auto error = decode_message(encode_reply(MessageType::error, 4, "s", error_body.data(),
                                           "org.freedesktop.DBus.Error.ServiceUnknown"));
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(error->type, MessageType::error);
  EXPECT_EQ(error->error_name, "org.freedesktop.DBus.Error.ServiceUnknown");

  // Big-endian: a method return to serial 5 whose body is the string "hi".
  const std::string big("B\x02\x00\x01" "\x00\x00\x00\x07" "\x00\x00\x00\x2a" "\x00\x00\x00\x0f"
                        "\x05\x01u\x00" "\x00\x00\x00\x05" "\x08\x01g\x00\x01s\x00" "\x00"
                        "\x00\x00\x00\x02hi\x00",
                        39);
  // The fields take 15 bytes, 8 for the reply serial and 7 for the signature, so one NUL pads the
  // header from 31 to 32. The body adds 4 + 2 + 1 bytes, which gives 39.
  auto big_reply = decode_message(big);
  ASSERT_TRUE(big_reply) << big_reply.error();
  EXPECT_EQ(big_reply->serial, 42u);
  EXPECT_EQ(big_reply->reply_serial, 5u);
  Reader big_reader = big_reply->reader();
  EXPECT_EQ(big_reader.string(), "hi");
  EXPECT_TRUE(big_reader.at_end());
}

// A signal as the bus delivers one: its object, interface, member and the
// sender the bus vouches for, each of which a waiting caller matches. A
// signal that leaves out any of the first three is refused.
TEST(DbusMessage, SignalsNameTheirSourceAndMember) {
  const auto encode_signal = [](std::string_view path, std::string_view interface, std::string_view member) {
    Writer body;
    // The body has to fit the signature "bv" set further down: a boolean, then a variant holding a
    // list of paths.
    body.boolean(false);
    body.variant("ao");
    const auto list = body.begin_array(4);
    body.object_path("/org/freedesktop/secrets/collection/login");
    body.end_array(list);
    Writer header;
    header.byte('l');
    header.byte(static_cast<std::uint8_t>(MessageType::signal));
    header.byte(1);
    header.byte(1);
    header.uint32(static_cast<std::uint32_t>(body.data().size()));
    header.uint32(12);
    const auto fields = header.begin_array(8);
    const auto text_field = [&header](std::uint8_t code, std::string_view type, std::string_view value) {
      // An empty value drops the whole field instead of writing an empty text, which is how the
      // refused signals below lose one.
      if (value.empty()) return;
      header.begin_struct();
      header.byte(code);
      header.variant(type);
      if (type == "o") header.object_path(value);
      else header.string(value);
    };
    text_field(1, "o", path);
    text_field(2, "s", interface);
    text_field(3, "s", member);
    text_field(7, "s", ":1.9");
    header.begin_struct();
    header.byte(8);
    header.variant("g");
    header.signature("bv");
    header.end_array(fields);
    std::string message = header.data();
    while (message.size() % 8 != 0) message.push_back('\0');
    return message + body.data();
  };

  auto completed = decode_message(
      encode_signal("/org/freedesktop/secrets/prompt/u1", "org.freedesktop.Secret.Prompt", "Completed"));
  ASSERT_TRUE(completed) << completed.error();
  EXPECT_EQ(completed->type, MessageType::signal);
  EXPECT_EQ(completed->path, "/org/freedesktop/secrets/prompt/u1");
  EXPECT_EQ(completed->interface, "org.freedesktop.Secret.Prompt");
  EXPECT_EQ(completed->member, "Completed");
  EXPECT_EQ(completed->sender, ":1.9");
  Reader reader = completed->reader();
  EXPECT_FALSE(reader.boolean());
  EXPECT_EQ(reader.signature(), "ao");

  // Each row drops one required field and keeps the others valid, so a refusal points to that
  // field.
  for (const auto& [path, interface, member] :
       {std::tuple{"", "org.freedesktop.Secret.Prompt", "Completed"},
        std::tuple{"/org/freedesktop/secrets/prompt/u1", "", "Completed"},
        std::tuple{"/org/freedesktop/secrets/prompt/u1", "org.freedesktop.Secret.Prompt", ""}}) {
    EXPECT_FALSE(decode_message(encode_signal(path, interface, member)))
        << "path '" << path << "', interface '" << interface << "', member '" << member << "'";
  }
}

// Messages that do not hold what they claim are refused, never read past
// their end; values that do not fit their bytes fail the reader.
TEST(DbusMessage, MalformedMessagesAreRefused) {
  // 112 bytes: 56 of padded header and 56 of body.
  const std::string good = encode_reply(MessageType::method_return, 3, "aoao", search_reply_body());
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string wrong_version = good;
  wrong_version[3] = 2;
  std::string no_order = good;
  no_order[0] = 'x';
  std::string huge = good;
  // Byte 7 is the highest of the little-endian body length, so 56 turns into 0x7f000038, far above
  // the 128 MiB D-Bus allows a message.
  huge[7] = '\x7f';  // the body claims almost 2 GB
  std::string fields_past_end = good;
  // Byte 12 is the lowest of the field array's length: 34 becomes 240, so the fields would end at
  // byte 256 of 112.
  fields_past_end[12] = '\xf0';
  const std::vector<Case> cases = {
      {"cut short", good.substr(0, good.size() - 1)},
      {"one byte too many", good + '\0'},
      {"fixed header only", good.substr(0, 16)},
      {"other protocol version", wrong_version},
      {"no byte order", no_order},
      {"too large", huge},
      {"fields past the end", fields_past_end},
      {"reply without a serial to answer",
       [] {
         // An empty field array and no body make a message of exactly 16 bytes whose lengths
         // agree, so only the absent reply serial is wrong.
         Writer header;
         for (const int b : {int{'l'}, 2, 0, 1}) header.byte(static_cast<std::uint8_t>(b));
         header.uint32(0);
         header.uint32(5);
         header.end_array(header.begin_array(8));
         return header.data();
       }()},
      {"error without a name", encode_reply(MessageType::error, 3, "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto size = message_size(c.bytes);
    // Refusal may come at any of the three steps. The shortened and lengthened replies still claim
    // 112 bytes but hold 111 and 113, while a missing field shows only on decoding. The size must
    // be known before it is compared.
    EXPECT_FALSE(size && *size == c.bytes.size() && decode_message(c.bytes));
  }

  struct BodyCase {
    const char* name;
    std::string body;
    // Signature of the value that the reader is told to step over.
    const char* type;
  };
  // Lengths have their low byte first: "\xff\x00\x00\x00" claims 255 bytes where three follow. A
  // variant must hold exactly one complete type, so "yy" is refused although both bytes are there.
  const std::vector<BodyCase> bodies = {
      {"string without its NUL", std::string("\x02\x00\x00\x00hiX", 7), "s"},
      {"string longer than the body", std::string("\xff\x00\x00\x00hi\x00", 7), "s"},
      {"string not UTF-8", std::string("\x02\x00\x00\x00\xc3\x28\x00", 7), "s"},
      {"string with a NUL inside", std::string("\x02\x00\x00\x00h\x00\x00", 7), "s"},
      {"object path not a path", std::string("\x02\x00\x00\x00//\x00", 7), "o"},
      {"boolean neither 0 nor 1", std::string("\x02\x00\x00\x00", 4), "b"},
      {"array longer than the body", std::string("\x10\x00\x00\x00\x01\x02", 6), "ay"},
      {"variant of two types", std::string("\x02yy\x00\x01\x02", 6), "v"},
      {"variant of a bad signature", std::string("\x01{\x00", 3), "v"},
      {"variants nested without end", [] {
         std::string nested;
         // Each round adds a signature of length 1 that names another variant, so 200 levels take
         // 600 bytes and never reach a value.
         for (int i = 0; i < 200; ++i) nested += std::string("\x01v\x00", 3);
         return nested;
       }(), "v"},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(c.name);
    Reader reader(c.body, false);
    reader.skip(c.type);
    // A failed reader must not report the end even when the bytes have the right length, as with
    // the four that hold the boolean 2.
    EXPECT_FALSE(reader.at_end());
  }
}

// Texts D-Bus cannot carry make the written body unusable, so such a call is
// never sent.
TEST(DbusMessage, WriterRefusesTextsDbusCannotCarry) {
  // Gives each text a fresh writer, so one refusal cannot affect the next check.
  const auto usable = [](auto write) {
    Writer body;
    write(body);
    return body.ok();
  };
  EXPECT_TRUE(usable([](Writer& w) { w.string("zelqa \xe5\xaf\x86"); }));
  // The explicit size keeps the NUL and the "b" after it in the string.
  EXPECT_FALSE(usable([](Writer& w) { w.string(std::string("a\0b", 3)); }));
  EXPECT_FALSE(usable([](Writer& w) { w.string("\xff"); }));
  EXPECT_FALSE(usable([](Writer& w) { w.string("\xed\xa0\x80"); }));  // a UTF-16 surrogate
  // Only the root path may end in a slash.
  EXPECT_FALSE(usable([](Writer& w) { w.object_path("/org/"); }));
  EXPECT_FALSE(usable([](Writer& w) { w.object_path("org"); }));
  // An array type needs an element type after it.
  EXPECT_FALSE(usable([](Writer& w) { w.signature("a"); }));
  // The body is empty here, so encode_call itself has to refuse the path.
  EXPECT_FALSE(encode_call({"org.freedesktop.secrets", "relative/path", "", "Delete", "", ""}, 1));
}

// The session bus address gives the Unix sockets to try, in order.
TEST(DbusConnection, UnixSocketNamesOfAnAddress) {
  struct Case {
    const char* address;
    std::vector<std::string> names;
  };
  // Abstract names start with a NUL byte, which makes the 11 characters of "/tmp/dbus-a" 12 bytes.
  // Escapes are decoded after the address is split, so "%2c" and "%3b" become a comma and a
  // semicolon inside the name. Other transports are passed over, and a bad or cut escape yields no
  // name.
  const std::vector<Case> cases = {
      {"unix:path=/run/user/1000/bus", {"/run/user/1000/bus"}},
      {"unix:path=/tmp/bus/dbus-x,guid=0123abcd", {"/tmp/bus/dbus-x"}},
      {"unix:abstract=/tmp/dbus-a,guid=1", {std::string("\0/tmp/dbus-a", 12)}},
      {"tcp:host=127.0.0.1,port=1;unix:path=/p%2cq%3b", {"/p,q;"}},
      {"unix:path=/a;unix:path=/b", {"/a", "/b"}},
      {"unix:path=/bad%zz", {}},
      {"unix:path=/cut%2", {}},
      {"unix:path=", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(unix_socket_names(c.address), c.names);
  }
}

}  // namespace
}  // namespace zelqa::os::dbus
