// The D-Bus wire reader of the Secret Service client, on any bytes the bus
// might send: a message is taken only whole and as large as it says; a reply
// names the call it answers and an error its name; a taken body reads by its
// own signature without running past its end; and the replies the client
// asks for read as the client reads them, or fail the reader, never more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "os/secret_service/dbus_message.h"

namespace {

using namespace zelqa::os::dbus;

void read_object_path_lists(Reader reader) {
  for (int list = 0; list < 2; ++list) {
    const std::size_t end = reader.begin_array(4);
    while (reader.more(end)) {
      const std::string path = reader.object_path();
      ZELQA_FUZZ_CHECK(!reader.ok() || is_object_path(path), "a path read is an object path");
    }
  }
}

void read_secret_struct(Reader reader) {
  reader.begin_struct();
  reader.object_path();
  const std::string iv = reader.bytes();
  const std::string value = reader.bytes();
  const std::string type = reader.string();
  ZELQA_FUZZ_CHECK(!reader.ok() || is_dbus_text(type), "a text read is UTF-8 without NUL");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = zelqa::fuzz::as_text(data, size);
  const auto stated = message_size(bytes);
  if (stated) ZELQA_FUZZ_CHECK(*stated >= kFixedHeaderSize && *stated <= kMaxMessageSize, "a size is bounded");
  const auto message = decode_message(bytes);
  if (!message) return 0;
  ZELQA_FUZZ_CHECK(stated && *stated == size, "a message is taken only at its stated size");
  ZELQA_FUZZ_CHECK(message->serial != 0, "a message has a serial");
  ZELQA_FUZZ_CHECK(message->body.size() < size, "the body lies inside the message");
  const bool reply = message->type == MessageType::method_return || message->type == MessageType::error;
  ZELQA_FUZZ_CHECK(!reply || message->reply_serial != 0, "a reply names the call it answers");
  ZELQA_FUZZ_CHECK(message->type != MessageType::error || !message->error_name.empty(), "an error has a name");

  // The body by its own signature, one complete type after another.
  Reader reader = message->reader();
  std::string_view signature = message->signature;
  while (!signature.empty() && reader.ok()) {
    // The signature was checked when read, so each type is whole.
    std::size_t length = 1;
    int open = 0;
    for (std::size_t i = 0; i < signature.size(); ++i) {
      const char c = signature[i];
      if (c == '(' || c == '{') ++open;
      if (c == ')' || c == '}') --open;
      if (open == 0 && c != 'a') {
        length = i + 1;
        break;
      }
    }
    reader.skip(signature.substr(0, length));
    signature.remove_prefix(length);
  }

  read_object_path_lists(message->reader());
  read_secret_struct(message->reader());
  Reader session = message->reader();
  session.signature();
  session.bytes();
  session.object_path();
  return 0;
}
