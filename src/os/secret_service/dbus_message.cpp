/*
 * Turns method calls into D-Bus wire bytes and received bytes into Message values. Writer appends
 * values and Reader walks over them; in both, a bad value clears ok_ for good and work goes on
 * with harmless results, so callers check ok() once at the end instead of after each step.
 * Alignment counts from the start of the buffer, which is why a body must begin at a multiple of
 * 8. Type signatures steer the reading: complete_type_length() measures one type, and skip_value()
 * uses it to pass over values nobody asked for. A receiver calls message_size() first and hands
 * decode_message() exactly that many bytes.
 */
#include "os/secret_service/dbus_message.h"

#include <limits>

#include "base/ascii.h"
#include "base/utf8.h"

namespace zelqa::os::dbus {
namespace {

// The limits of the D-Bus specification.
constexpr std::size_t kMaxArrayBytes = 64u << 20;
// The length of a signature travels in a single byte.
constexpr std::size_t kMaxSignatureLength = 255;
// Limits arrays and structs separately, each to 32 levels.
constexpr int kMaxArrayDepth = 32;
// Limits what skip_value() descends into, variants included. Each variant brings a signature of
// its own whose depth counts from zero, so the limit on one signature would not stop a long chain
// of them.
constexpr int kMaxTotalDepth = 64;

// The codes as they stand on the wire. decode_message() has no case for the destination, so that
// field is passed over like an unknown one.
enum HeaderField : std::uint8_t {
  kFieldPath = 1,
  kFieldInterface = 2,
  kFieldMember = 3,
  kFieldErrorName = 4,
  kFieldReplySerial = 5,
  kFieldDestination = 6,
  kFieldSender = 7,
  kFieldSignature = 8,
};

// Basic types are the ones allowed as dictionary keys; the variant and the containers are not
// among them.
bool is_basic(char c) {
  switch (c) {
    case 'y': case 'b': case 'n': case 'q': case 'i': case 'u': case 'x': case 't':
    case 'd': case 'h': case 's': case 'o': case 'g':
      return true;
    default:
      return false;
  }
}

// Strings and arrays align to 4 for the length in front of them. A signature and a variant start
// with a one-byte length and so need no alignment.
std::size_t alignment_of(char c) {
  switch (c) {
    case 'n': case 'q': return 2;
    case 'b': case 'i': case 'u': case 'h': case 's': case 'o': case 'a': return 4;
    case 'x': case 't': case 'd': case '(': case '{': return 8;
    default: return 1;
  }
}

// The length of the single complete type at the start of `type`, 0 when it
// does not start with one.
std::size_t complete_type_length(std::string_view type, int array_depth, int struct_depth) {
  // The depth limits also bound the recursion, whatever the text holds.
  if (type.empty() || array_depth > kMaxArrayDepth || struct_depth > kMaxArrayDepth) return 0;
  const char c = type.front();
  if (is_basic(c) || c == 'v') return 1;
  if (c == 'a') {
    if (type.size() >= 2 && type[1] == '{') {
      // A dictionary entry: a basic key and one complete value, only in an array.
      if (type.size() < 5 || !is_basic(type[2])) return 0;
      // A dictionary counts as one array and one struct level. For "a{sv}" the value "v" starts at
      // 3 and has length 1, the '}' is found at 4, and the result is 4 + 1 = 5.
      const std::size_t value = complete_type_length(type.substr(3), array_depth + 1, struct_depth + 1);
      if (value == 0 || 3 + value >= type.size() || type[3 + value] != '}') return 0;
      return 4 + value;
    }
    const std::size_t element = complete_type_length(type.substr(1), array_depth + 1, struct_depth);
    return element == 0 ? 0 : 1 + element;
  }
  if (c == '(') {
    std::size_t at = 1;
    while (at < type.size() && type[at] != ')') {
      const std::size_t member = complete_type_length(type.substr(at), array_depth, struct_depth + 1);
      if (member == 0) return 0;
      at += member;
    }
    // Refuses a missing ')' and the empty struct "()". For "(ii)u" the loop stops at 3 and the
    // result is 4, leaving "u" to the caller.
    if (at >= type.size() || at == 1) return 0;
    return at + 1;
  }
  return 0;
}

// Accepts complete types in a row, and also the empty text, the signature of a message without a
// body.
bool is_signature(std::string_view text) {
  if (text.size() > kMaxSignatureLength) return false;
  while (!text.empty()) {
    const std::size_t length = complete_type_length(text, 0, 0);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

bool is_dbus_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && base::is_valid_utf8(text);
}

bool is_object_path(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() == 1) return true;
  if (path.back() == '/') return false;
  char previous = '/';
  for (std::size_t i = 1; i < path.size(); ++i) {
    const char c = path[i];
    const bool element_char = base::is_ascii_alnum(c) || c == '_';
    // A slash may not follow a slash, and other characters must be letters, digits or '_'. "/a//b"
    // fails at index 3, where `previous` is the slash at 2.
    if (c == '/' ? previous == '/' : !element_char) return false;
    previous = c;
  }
  return true;
}

// ---- Writer

void Writer::align(std::size_t alignment) {
  while (data_.size() % alignment != 0) data_.push_back('\0');
}

// Writes the lowest byte first on every machine, to match the 'l' that encode_call() puts at the
// front. Aligning is left to the caller.
void Writer::put_uint32(std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) data_.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void Writer::byte(std::uint8_t value) { data_.push_back(static_cast<char>(value)); }

void Writer::boolean(bool value) { uint32(value ? 1 : 0); }

void Writer::uint32(std::uint32_t value) {
  align(4);
  put_uint32(value);
}

void Writer::string(std::string_view text) {
  // The bytes are appended even when the text is refused, so data() is of use only while ok()
  // holds.
  if (!is_dbus_text(text) || text.size() > std::numeric_limits<std::uint32_t>::max()) ok_ = false;
  uint32(static_cast<std::uint32_t>(text.size()));
  data_.append(text);
  data_.push_back('\0');
}

void Writer::object_path(std::string_view path) {
  if (!is_object_path(path)) ok_ = false;
  string(path);
}

void Writer::signature(std::string_view text) {
  if (!is_signature(text)) ok_ = false;
  // The cast cannot cut the length of an accepted signature, since is_signature() allows at most
  // 255 bytes.
  byte(static_cast<std::uint8_t>(text.size()));
  data_.append(text);
  data_.push_back('\0');
}

void Writer::bytes(std::string_view data) {
  const ArrayMark mark = begin_array(1);
  data_.append(data);
  end_array(mark);
}

Writer::ArrayMark Writer::begin_array(std::size_t element_alignment) {
  align(4);
  // The mark holds offsets, not pointers, because data_ may move as it grows.
  const std::size_t length_at = data_.size();
  put_uint32(0);
  // The padding before the first element is written even for an empty array, and is not part of
  // the array's length. With 8 bytes written and alignment 8, the length goes to 8 and the
  // elements start at 16; bytes 12 to 15 are not counted.
  align(element_alignment);
  return {length_at, data_.size()};
}

void Writer::end_array(ArrayMark mark) {
  const std::size_t length = data_.size() - mark.start;
  if (length > kMaxArrayBytes) ok_ = false;
  // Overwrites the zero that begin_array() left, lowest byte first like put_uint32().
  for (int i = 0; i < 4; ++i) data_[mark.length_at + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
}

// ---- Reader

void Reader::align(std::size_t alignment) {
  // At position 13 with alignment 8 the padding is (8 - 5) % 8 = 3, leading to 16; at 16 the outer
  // remainder turns 8 into 0.
  const std::size_t padding = (alignment - position_ % alignment) % alignment;
  if (!ok_ || data_.size() - position_ < padding) {
    ok_ = false;
    return;
  }
  position_ += padding;
}

std::string_view Reader::take(std::size_t size) {
  // position_ never passes the end of the data, so the subtraction cannot wrap. After a failure
  // nothing more is consumed and each read yields an empty view, which the callers turn into zero
  // or empty values.
  if (!ok_ || data_.size() - position_ < size) {
    ok_ = false;
    return {};
  }
  const std::string_view part = data_.substr(position_, size);
  position_ += size;
  return part;
}

void Reader::take_aligned(std::size_t size) {
  align(size);
  take(size);
}

std::uint8_t Reader::byte() {
  const std::string_view b = take(1);
  return b.empty() ? 0 : static_cast<std::uint8_t>(b.front());
}

std::uint32_t Reader::uint32() {
  align(4);
  const std::string_view b = take(4);
  if (b.size() != 4) return 0;
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // The highest byte goes in first. Little-endian E8 03 00 00 is taken from index 3 down to 0
    // and gives 0x3E8 = 1000.
    const auto octet = static_cast<std::uint32_t>(static_cast<unsigned char>(b[big_endian_ ? i : 3 - i]));
    value = (value << 8) | octet;
  }
  return value;
}

bool Reader::boolean() {
  const std::uint32_t value = uint32();
  // D-Bus allows only 0 and 1 in the four bytes of a boolean.
  if (value > 1) ok_ = false;
  return value == 1;
}

std::string Reader::text(std::size_t size) {
  const std::string_view body = take(size);
  const std::string_view terminator = take(1);
  // The terminator is not part of `size`, but must be there even for an empty text. The view needs
  // its explicit length 1, since a plain "\0" would make an empty one.
  if (!ok_ || terminator != std::string_view("\0", 1) || !is_dbus_text(body)) {
    ok_ = false;
    return {};
  }
  return std::string(body);
}

std::string Reader::string() {
  const std::uint32_t size = uint32();
  return text(size);
}

std::string Reader::object_path() {
  std::string path = string();
  if (ok_ && !is_object_path(path)) ok_ = false;
  return ok_ ? path : std::string();
}

std::string Reader::signature() {
  const std::uint8_t size = byte();
  std::string text_read = text(size);
  if (ok_ && !is_signature(text_read)) ok_ = false;
  return ok_ ? text_read : std::string();
}

std::string Reader::bytes() {
  const std::size_t end = begin_array(1);
  if (!ok_) return {};
  // begin_array() has checked that the whole array lies within the data, so this take() cannot run
  // short.
  return std::string(take(end - position_));
}

std::size_t Reader::begin_array(std::size_t element_alignment) {
  const std::uint32_t length = uint32();
  align(element_alignment);
  // The stated length is tested against the bytes at hand, so the returned end never lies beyond
  // the data. On failure the current position is returned, and more() gives false because ok_ is
  // cleared.
  if (!ok_ || length > kMaxArrayBytes || data_.size() - position_ < length) {
    ok_ = false;
    return position_;
  }
  return position_ + length;
}

// Drives the loops over array elements. It also ends them after a failure, when the position would
// no longer move.
bool Reader::more(std::size_t end) {
  if (!ok_) return false;
  if (position_ > end) {
    // An element ran past the array's end.
    ok_ = false;
    return false;
  }
  return position_ < end;
}

void Reader::skip(std::string_view type) {
  skip_value(type, 0);
  // `type` must hold exactly one complete type; leftovers are an error.
  if (!type.empty()) ok_ = false;
}

// Skips one value and removes its type from the front of `type`, which is how the struct branch
// moves from member to member.
void Reader::skip_value(std::string_view& type, int depth) {
  if (!ok_) return;
  if (type.empty() || depth > kMaxTotalDepth) {
    ok_ = false;
    return;
  }
  const char c = type.front();
  if (is_basic(c)) {
    // Booleans and texts go through their normal readers, so a skipped value is checked as
    // strictly as a used one. The other basic types have a fixed size that equals their alignment.
    if (c == 'b') boolean();
    else if (c == 's') string();
    else if (c == 'o') object_path();
    else if (c == 'g') signature();
    else take_aligned(c == 'y' ? 1 : c == 'n' || c == 'q' ? 2 : c == 'x' || c == 't' || c == 'd' ? 8 : 4);
    type.remove_prefix(1);
    return;
  }
  switch (c) {
    case 'v': {
      type.remove_prefix(1);
      // Kept in a local string, because inner_type only views it while the value is skipped.
      const std::string inner = signature();
      std::string_view inner_type(inner);
      skip_value(inner_type, depth + 1);
      if (!inner_type.empty()) ok_ = false;
      return;
    }
    case 'a': {
      const std::size_t length = complete_type_length(type, 0, 0);
      // array_depth_ also counts arrays around an enclosing variant, which measuring this one type
      // cannot see.
      if (length == 0 || array_depth_ >= kMaxArrayDepth) {
        ok_ = false;
        return;
      }
      // For "a{sv}" the length is 5 and the element "{sv}", whose first character gives the
      // alignment 8.
      const std::string_view element = type.substr(1, length - 1);
      const std::size_t end = begin_array(alignment_of(element.front()));
      ++array_depth_;
      while (more(end)) {
        // A fresh view for each element, since skip_value() uses it up.
        std::string_view each = element;
        skip_value(each, depth + 1);
      }
      --array_depth_;
      type.remove_prefix(length);
      return;
    }
    case '(':
    case '{': {
      const char close = c == '(' ? ')' : '}';
      align(8);
      type.remove_prefix(1);
      while (ok_ && !type.empty() && type.front() != close) skip_value(type, depth + 1);
      if (type.empty()) {
        ok_ = false;
        return;
      }
      type.remove_prefix(1);
      return;
    }
    default:
      ok_ = false;
      return;
  }
}

// ---- Messages

std::expected<std::string, std::string> encode_call(const Call& call, std::uint32_t serial) {
  Writer header;
  header.byte('l');
  header.byte(static_cast<std::uint8_t>(MessageType::method_call));
  header.byte(0);  // flags: a reply is wanted, and the service may be started
  header.byte(1);  // protocol version
  header.uint32(static_cast<std::uint32_t>(call.body.size()));
  header.uint32(serial);
  const auto fields = header.begin_array(8);
  // Each header field is a struct of a code and a variant, so its type is written before its
  // value.
  const auto field = [&header](HeaderField code, std::string_view type, std::string_view value) {
    header.begin_struct();
    header.byte(code);
    header.variant(type);
    if (type == "o") header.object_path(value);
    else if (type == "g") header.signature(value);
    else header.string(value);
  };
  field(kFieldPath, "o", call.path);
  // Interface and signature are optional in a call and are left out when empty; an empty path, in
  // contrast, makes object_path() refuse the call.
  if (!call.interface.empty()) field(kFieldInterface, "s", call.interface);
  field(kFieldMember, "s", call.member);
  field(kFieldDestination, "s", call.destination);
  if (!call.signature.empty()) field(kFieldSignature, "g", call.signature);
  header.end_array(fields);
  // The one place where everything written above is checked, so a bad text costs no bytes on the
  // connection.
  if (!header.ok() || serial == 0 || call.body.size() > kMaxMessageSize) {
    return std::unexpected("the call has a text that D-Bus cannot carry");
  }
  std::string message = header.data();
  while (message.size() % 8 != 0) message.push_back('\0');
  // The body was encoded on its own from offset 0. Starting it at a multiple of 8 keeps the
  // alignment of its values right.
  message.append(call.body);
  return message;
}

std::expected<std::size_t, std::string> message_size(std::string_view head) {
  if (head.size() < kFixedHeaderSize) return std::unexpected("the message is cut short");
  if (head[0] != 'l' && head[0] != 'B') return std::unexpected("the message has no byte order");
  if (head[3] != 1) return std::unexpected("the message is of another protocol version");
  // The first byte names the byte order of the numbers that follow, so it must be known before a
  // reader is made.
  Reader reader(head.substr(0, kFixedHeaderSize), head[0] == 'B');
  reader.byte();
  reader.byte();
  reader.byte();
  reader.byte();
  // 64-bit sums, so that two huge 32-bit lengths cannot wrap around to a small total and pass the
  // limit.
  const std::uint64_t body = reader.uint32();
  reader.uint32();
  const std::uint64_t fields = reader.uint32();
  // Rounds the header up to a multiple of 8: 109 bytes of fields give 16 + 109 = 125, so the body
  // starts at 128.
  const std::uint64_t header = (kFixedHeaderSize + fields + 7) / 8 * 8;
  if (header + body > kMaxMessageSize) return std::unexpected("the message is too large");
  return static_cast<std::size_t>(header + body);
}

std::expected<Message, std::string> decode_message(std::string_view bytes) {
  const auto size = message_size(bytes);
  if (!size) return std::unexpected(size.error());
  if (*size != bytes.size()) return std::unexpected("the message is not of its stated size");
  Message message;
  message.big_endian = bytes[0] == 'B';
  Reader reader(bytes, message.big_endian);
  reader.byte();
  // An unknown type is kept as it is and not refused; take_messages() drops such a message.
  message.type = static_cast<MessageType>(reader.byte());
  reader.byte();
  reader.byte();
  const std::uint32_t body_size = reader.uint32();
  message.serial = reader.uint32();
  const std::size_t end = reader.begin_array(8);
  while (reader.more(end)) {
    reader.begin_struct();
    const std::uint8_t code = reader.byte();
    const std::string type = reader.signature();
    switch (code) {
      case kFieldPath:
        // A field of the wrong type does not end the loop here; it makes the ok() test after the
        // loop fail.
        if (type != "o") reader.fail();
        message.path = reader.object_path();
        break;
      case kFieldInterface:
      case kFieldMember:
      case kFieldErrorName:
      case kFieldSender: {
        if (type != "s") reader.fail();
        std::string text = reader.string();
        if (code == kFieldInterface) message.interface = std::move(text);
        else if (code == kFieldMember) message.member = std::move(text);
        else if (code == kFieldErrorName) message.error_name = std::move(text);
        else message.sender = std::move(text);
        break;
      }
      case kFieldReplySerial:
        if (type != "u") reader.fail();
        message.reply_serial = reader.uint32();
        break;
      case kFieldSignature:
        if (type != "g") reader.fail();
        message.signature = reader.signature();
        break;
      default:
        // Skipping by type keeps the position right for the next field, so fields unknown here do
        // no harm.
        reader.skip(type);
    }
  }
  reader.begin_struct();
  if (!reader.ok() || message.serial == 0) return std::unexpected("the message header is malformed");
  // The fields must end where the stated sizes place the body. With `end` at 125 the padding is 3,
  // so the bytes before the body must number 128.
  if (bytes.size() - body_size != static_cast<std::size_t>(end + (8 - end % 8) % 8)) {
    return std::unexpected("the message header is malformed");
  }
  const bool reply = message.type == MessageType::method_return || message.type == MessageType::error;
  // Serial 0 belongs to no call, so such a reply could never be claimed.
  if (reply && message.reply_serial == 0) return std::unexpected("a reply names no call");
  if (message.type == MessageType::error && message.error_name.empty()) {
    return std::unexpected("an error reply has no name");
  }
  if (message.type == MessageType::signal &&
      (message.path.empty() || message.interface.empty() || message.member.empty())) {
    return std::unexpected("a signal names no object, interface or member");
  }
  // The body starts at a multiple of 8, so its values keep their alignment when it is read on its
  // own from offset 0.
  message.body.assign(bytes.substr(bytes.size() - body_size));
  return message;
}

}  // namespace zelqa::os::dbus
