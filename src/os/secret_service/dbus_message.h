// The D-Bus wire format, as far as a Secret Service client needs it: method
// calls written little-endian, and every message the bus may send read in
// either byte order with each length, alignment, nesting depth and text
// checked against the bytes that are really there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace zelqa::os::dbus {

// Messages larger than this are refused; Secret Service replies are a few kB.
inline constexpr std::size_t kMaxMessageSize = 16u << 20;
// The fixed part of every message: enough to tell its whole size.
inline constexpr std::size_t kFixedHeaderSize = 16;

enum class MessageType : std::uint8_t { method_call = 1, method_return = 2, error = 3, signal = 4 };

// A message body being written. Alignment counts from the body's start, which
// is always 8-aligned inside a message. A text that D-Bus may not carry (not
// UTF-8, a NUL inside, a malformed object path) marks the body unusable.
class Writer {
 public:
  void byte(std::uint8_t value);
  void boolean(bool value);
  void uint32(std::uint32_t value);
  void string(std::string_view text);
  void object_path(std::string_view path);
  void signature(std::string_view text);
  // An array of bytes ("ay").
  void bytes(std::string_view data);
  // An array: begin_array gives the mark that end_array needs.
  struct ArrayMark {
    std::size_t length_at;
    std::size_t start;
  };
  ArrayMark begin_array(std::size_t element_alignment);
  void end_array(ArrayMark mark);
  void begin_struct() { align(8); }
  // A variant: its signature, then the caller writes the one value.
  void variant(std::string_view value_signature) { signature(value_signature); }

  bool ok() const { return ok_; }
  const std::string& data() const { return data_; }

 private:
  void align(std::size_t alignment);
  void put_uint32(std::uint32_t value);

  std::string data_;
  bool ok_ = true;
};

// The values of a received body, read in the order of its signature. The
// first read that does not fit the bytes makes every later read return an
// empty value and ok() false, so a caller checks once at the end.
class Reader {
 public:
  Reader(std::string_view data, bool big_endian) : data_(data), big_endian_(big_endian) {}

  std::uint8_t byte();
  bool boolean();
  std::uint32_t uint32();
  std::string string();
  std::string object_path();
  std::string signature();
  // An array of bytes ("ay").
  std::string bytes();
  // An array: returns where it ends; read elements while more(end).
  std::size_t begin_array(std::size_t element_alignment);
  bool more(std::size_t end);
  void begin_struct() { align(8); }
  // Skips one value of the single complete type `type`.
  void skip(std::string_view type);

  bool ok() const { return ok_; }
  bool at_end() const { return ok_ && position_ == data_.size(); }
  void fail() { ok_ = false; }

 private:
  void align(std::size_t alignment);
  std::string_view take(std::size_t size);
  // A fixed-size basic value, aligned to its size.
  void take_aligned(std::size_t size);
  std::string text(std::size_t size);
  void skip_value(std::string_view& type, int depth);

  std::string_view data_;
  bool big_endian_;
  std::size_t position_ = 0;
  int array_depth_ = 0;
  bool ok_ = true;
};

// A method call to send.
struct Call {
  std::string_view destination;
  std::string_view path;
  std::string_view interface;
  std::string_view member;
  std::string_view signature;  // of `body`; empty for no arguments
  std::string_view body;       // written by a Writer
};

// The whole message, or an error when a text of the call cannot be sent.
std::expected<std::string, std::string> encode_call(const Call& call, std::uint32_t serial);

// What a received message says.
struct Message {
  MessageType type = MessageType::signal;
  bool big_endian = false;
  std::uint32_t serial = 0;
  std::uint32_t reply_serial = 0;  // 0: not a reply
  std::string path;       // of a call or signal
  std::string interface;  // of a call or signal
  std::string member;     // of a call or signal
  std::string sender;     // the sending connection's unique name, as the bus vouches
  std::string error_name;
  std::string signature;
  std::string body;

  Reader reader() const { return Reader(body, big_endian); }
};

// The size of the whole message whose first kFixedHeaderSize bytes are `head`,
// or why no message of ours starts so.
std::expected<std::size_t, std::string> message_size(std::string_view head);

// Reads one whole message (exactly message_size bytes).
std::expected<Message, std::string> decode_message(std::string_view bytes);

// Whether `text` is well-formed UTF-8 without NUL, as D-Bus texts must be.
bool is_dbus_text(std::string_view text);
// Whether `path` is a D-Bus object path.
bool is_object_path(std::string_view path);

}  // namespace zelqa::os::dbus
