/*
 * Splits SVG text into XML events and tag bodies into attributes, refusing malformed input instead
 * of repairing it. SvgReader::next looks at the character at pos_ and hands over to one of the
 * read functions, which moves pos_ past what it consumed. The stack of open element names, shared
 * by those functions, checks nesting. Events and attributes are views into the caller's text,
 * which must outlive them. Attribute values come out raw: normalize_svg_attribute_value expands
 * them, and append_svg_attribute_value writes a plain value back in quoted form.
 */
#include "figures/svg_reader.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/utf8.h"

namespace zelqa::figures {
namespace {

using base::fail;
using base::Result;

// The one message for everything SvgReader refuses; attribute errors have texts of their own.
constexpr std::string_view kMalformed = "malformed XML";

// XML's white space is exactly these four characters. The library's isspace would also accept
// vertical tab and form feed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// XML's Char production: what may stand anywhere in a document.
bool is_xml_char(char32_t c) {
  // Leaves out most control characters, the surrogates D800 to DFFF, and FFFE and FFFF.
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The colon counts, so a prefixed name such as xlink:href is read as one name. The gaps at D7 and
// F7 leave out the multiplication and division signs.
bool is_name_start(char32_t c) {
  return c == ':' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

// Digits, "-" and "." may continue a name but not begin one: "a-1" is a name, "1a" and "-a" are
// not.
bool is_name_char(char32_t c) {
  return is_name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// The length of the XML name at the start of `text`; 0 when there is none.
std::size_t name_length(std::string_view text) {
  // Counts bytes, not characters, so the result can be used directly with substr: "é=" gives 2.
  // Bytes that are not UTF-8 end the name.
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto sequence = base::decode_utf8_sequence(text.substr(pos));
    if (!sequence) break;
    const bool fits = pos == 0 ? is_name_start(sequence->code_point)
                               : is_name_char(sequence->code_point);
    if (!fits) break;
    pos += sequence->length;
  }
  return pos;
}

// Content must hold only XML characters. Bytes that are not UTF-8 pass here:
// the callers check the encoding of what they accept or write.
bool has_only_xml_chars(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (byte < 0x20 && !is_space(text[pos])) return false;
      ++pos;
      continue;
    }
    auto sequence = base::decode_utf8_sequence(text.substr(pos));
    if (!sequence) {
      // Steps over a single byte, so that a valid sequence right after a stray one is still
      // examined.
      ++pos;
      continue;
    }
    if (!is_xml_char(sequence->code_point)) return false;
    pos += sequence->length;
  }
  return true;
}

// The code point of a character reference's name ("#65", "#x41"); nullopt
// when it is not one XML allows.
std::optional<char32_t> char_reference_value(std::string_view name) {
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base_value = 10;
  // Only a lower-case x marks hexadecimal. In "#X41" the X is taken as a decimal digit and
  // refused.
  if (digits[0] == 'x') {
    base_value = 16;
    digits.remove_prefix(1);
  }
  // Eight digits are at most FFFFFFFF, which fits in 32 bits, so the loop cannot overflow. Leading
  // zeros count: nine digits are refused whatever their value.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  char32_t value = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base_value == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base_value == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    // For "#x41" the value goes from 4 to 4 * 16 + 1 = 65, the letter A.
    value = value * static_cast<char32_t>(base_value) + static_cast<char32_t>(digit);
  }
  // Refuses numbers that name no XML character, such as 0, a surrogate or anything above 10FFFF.
  if (!is_xml_char(value)) return std::nullopt;
  return value;
}

// These five need no declaration. Other names, such as nbsp, would have to come from the DOCTYPE,
// whose content is not interpreted, so they count as unknown.
std::optional<char> predefined_entity(std::string_view name) {
  if (name == "lt") return '<';
  if (name == "gt") return '>';
  if (name == "amp") return '&';
  if (name == "apos") return '\'';
  if (name == "quot") return '"';
  return std::nullopt;
}

bool is_known_reference(std::string_view name) {
  return predefined_entity(name).has_value() || char_reference_value(name).has_value();
}

// Does not check its argument; its one caller passes only code points that char_reference_value
// accepted.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // For U+20AC the three bytes are E2, 82 and AC: the top 4 bits, the middle 6 and the low 6.
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The XML declaration's pseudo-attributes: version, then encoding, then
// standalone. Only UTF-8 is read: a declared encoding that a browser would
// decode differently could show it markup that this reader never saw.
bool is_valid_declaration(std::string_view body) {
  SvgAttributeReader reader(body);
  // The stage is the last pseudo-attribute seen: 1 version, 2 encoding, 3 standalone. It can only
  // rise, which rules out repeats and wrong order, while version followed directly by standalone
  // goes from 1 to 3.
  int stage = 0;
  bool has_version = false;
  while (true) {
    auto attribute = reader.next();
    if (!attribute) return false;
    if (!*attribute) break;
    const auto [name, value] = **attribute;
    if (name == "version" && stage == 0) {
      // Accepts "1." followed by at least one digit, such as "1.0"; the length test refuses a bare
      // "1.".
      if (value.size() < 3 || !value.starts_with("1.") ||
          !std::all_of(value.begin() + 2, value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
      has_version = true;
      stage = 1;
    } else if (name == "encoding" && stage == 1) {
      if (!base::equals_ignoring_ascii_case(value, "utf-8")) return false;
      stage = 2;
    } else if (name == "standalone" && stage >= 1 && stage <= 2) {
      if (value != "yes" && value != "no") return false;
      stage = 3;
    } else {
      return false;
    }
  }
  // An empty body runs straight to the end without an error, so a missing version has to be caught
  // here.
  return has_version;
}

}  // namespace

// Cuts at the first colon, so "xlink:href" gives "href". The prefix is dropped without looking up
// its namespace.
std::string_view svg_local_part(std::string_view qualified_name) {
  const auto colon = qualified_name.find(':');
  return colon == std::string_view::npos ? qualified_name : qualified_name.substr(colon + 1);
}

SvgReader::SvgReader(std::string_view text) : text_(text) {
  // The byte order mark is skipped without an event but stays in text_, so the document's head is
  // then at position 3.
  if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
}

// At the end of the text it returns a default event, even while elements are still open; that is
// not treated as an error here.
Result<SvgEvent> SvgReader::next() {
  if (failed_) return fail(std::string(kMalformed));
  Result<SvgEvent> event = [&]() -> Result<SvgEvent> {
    if (pos_ >= text_.size()) return SvgEvent{};
    if (text_[pos_] == '<') return read_markup();
    if (text_[pos_] == '&') return read_reference();
    return read_text();
  }();
  // Failure is permanent. A read function may already have moved pos_ when it fails, as read_text
  // does, and a further call would otherwise carry on behind the bad input.
  if (!event) failed_ = true;
  return event;
}

Result<SvgEvent> SvgReader::read_text() {
  const std::size_t start = pos_;
  const std::size_t stop = text_.find_first_of("<&", pos_);
  // next() comes here only on a character other than "<" and "&", so the run holds at least one
  // byte and the reader advances.
  pos_ = stop == std::string_view::npos ? text_.size() : stop;
  const std::string_view text = text_.substr(start, pos_ - start);
  // XML forbids "]]>" in plain text; it may only close a CDATA section.
  if (text.find("]]>") != std::string_view::npos || !has_only_xml_chars(text))
    return fail(std::string(kMalformed));
  return SvgEvent{SvgEventKind::text, text, {}, text};
}

Result<SvgEvent> SvgReader::read_reference() {
  const std::size_t start = pos_;
  const std::size_t semicolon = text_.find(';', pos_);
  // A reference may stand only inside an element, hence the test for an open one.
  if (semicolon == std::string_view::npos || open_.empty()) return fail(std::string(kMalformed));
  const std::string_view name = text_.substr(start + 1, semicolon - start - 1);
  // The name is everything up to the next semicolon, however far off. A bare ampersand as in "a &
  // b;" yields " b" and fails here.
  if (!is_known_reference(name)) return fail(std::string(kMalformed));
  pos_ = semicolon + 1;
  return SvgEvent{SvgEventKind::reference, text_.substr(start, pos_ - start), name, {}};
}

// The order of the tests matters: the three known "<!" forms must come before the general refusal
// of "<!", and a tag is what remains.
Result<SvgEvent> SvgReader::read_markup() {
  const std::size_t start = pos_;
  const std::string_view rest = text_.substr(pos_);
  // The length counts from the opening "<". pos_ moves only here, after a construct has passed its
  // checks.
  auto event_from = [&](SvgEventKind kind, std::size_t length, std::string_view name,
                        std::string_view body) {
    pos_ = start + length;
    return SvgEvent{kind, text_.substr(start, length), name, body};
  };
  if (rest.starts_with("</")) return read_end_tag();
  if (rest.starts_with("<!--")) {
    // XML allows no "--" inside a comment, so the first one must belong to the closing "-->".
    // Searching from 4 keeps the opener's own dashes out, which refuses "<!--->". For "<!--a-->"
    // close is 5 and the event is 8 bytes long.
    const std::size_t close = rest.find("--", 4);
    if (close == std::string_view::npos || rest.substr(close).size() < 3 || rest[close + 2] != '>')
      return fail(std::string(kMalformed));
    const std::string_view content = rest.substr(4, close - 4);
    if (!has_only_xml_chars(content)) return fail(std::string(kMalformed));
    return event_from(SvgEventKind::comment, close + 3, {}, content);
  }
  if (rest.starts_with("<![CDATA[")) {
    // Ends at the first "]]>". The content is plain text in which "<" and "&" have no meaning, and
    // it may stand only inside an element.
    const std::size_t close = rest.find("]]>", 9);
    if (close == std::string_view::npos || open_.empty()) return fail(std::string(kMalformed));
    const std::string_view content = rest.substr(9, close - 9);
    if (!has_only_xml_chars(content)) return fail(std::string(kMalformed));
    return event_from(SvgEventKind::cdata, close + 3, {}, content);
  }
  if (rest.starts_with("<!DOCTYPE")) {
    // Only before the root, once, and followed by white space. The internal
    // subset is skipped over, never read: quoted text and brackets only find
    // where the declaration ends.
    if (seen_element_ || seen_doctype_ || rest.size() < 10 || !is_space(rest[9]))
      return fail(std::string(kMalformed));
    char quote = 0;
    int brackets = 0;
    // In <!DOCTYPE svg [<!ENTITY a "]>">]> the quoted "]>" is passed over, the next ">" does not
    // count at bracket depth 1, and the last one ends the declaration.
    for (std::size_t i = 9; i < rest.size(); ++i) {
      const char c = rest[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        if (--brackets < 0) return fail(std::string(kMalformed));
      } else if (c == '>' && brackets == 0) {
        const std::string_view content = rest.substr(9, i - 9);
        if (!has_only_xml_chars(content)) return fail(std::string(kMalformed));
        seen_doctype_ = true;
        return event_from(SvgEventKind::doctype, i + 1, "DOCTYPE", content);
      }
    }
    return fail(std::string(kMalformed));
  }
  if (rest.starts_with("<?")) {
    const std::size_t close = rest.find("?>", 2);
    if (close == std::string_view::npos) return fail(std::string(kMalformed));
    const std::string_view inner = rest.substr(2, close - 2);
    const std::size_t target_length = name_length(inner);
    if (target_length == 0) return fail(std::string(kMalformed));
    const std::string_view target = inner.substr(0, target_length);
    std::string_view body = inner.substr(target_length);
    // The target must be followed by white space or by nothing.
    if (!body.empty() && !is_space(body[0])) return fail(std::string(kMalformed));
    if (!has_only_xml_chars(body)) return fail(std::string(kMalformed));
    // Compared without regard to case because XML reserves the name in every spelling: "<?XML
    // ...?>" is refused here and does not pass as an ordinary instruction.
    if (base::equals_ignoring_ascii_case(target, "xml")) {
      // The declaration stands only at the very head of the document.
      const bool at_head = start == 0 || (start == 3 && text_.starts_with("\xEF\xBB\xBF"));
      if (target != "xml" || !at_head || !is_valid_declaration(body))
        return fail(std::string(kMalformed));
      return event_from(SvgEventKind::declaration, close + 2, target, body);
    }
    return event_from(SvgEventKind::processing_instruction, close + 2, target, body);
  }
  // Catches what the cases above did not match, such as "<!ELEMENT" or a lower-case "<!doctype".
  if (rest.starts_with("<!")) return fail(std::string(kMalformed));
  return read_tag();
}

// Handles start tags and empty ones. The body is returned without its attributes being parsed, so
// their syntax errors appear only when an SvgAttributeReader runs over it.
Result<SvgEvent> SvgReader::read_tag() {
  const std::size_t start = pos_;
  const std::string_view rest = text_.substr(pos_ + 1);
  const std::size_t length = name_length(rest);
  if (length == 0) return fail(std::string(kMalformed));
  const std::string_view name = rest.substr(0, length);
  // The tag ends at the first ">" outside a quoted value.
  char quote = 0;
  std::size_t i = length;
  for (; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      break;
    }
  }
  // Also reached when a quote is left open, since every later ">" then counts as part of the
  // value.
  if (i >= rest.size()) return fail(std::string(kMalformed));
  std::string_view body = rest.substr(length, i - length);
  const bool empty = body.ends_with('/');
  if (empty) body.remove_suffix(1);
  if (!body.empty() && !is_space(body[0])) return fail(std::string(kMalformed));
  if (!has_only_xml_chars(body)) return fail(std::string(kMalformed));
  // Skips the "<", the i characters before the ">" and the ">" itself. For <rect x="1"/> i is 11,
  // so pos_ moves by 13.
  pos_ = start + 1 + i + 1;
  seen_element_ = true;
  // An empty element has no end tag to match, so it is not put on the stack.
  if (!empty) open_.push_back(name);
  return SvgEvent{empty ? SvgEventKind::empty : SvgEventKind::start,
                  text_.substr(start, pos_ - start), name, body};
}

// White space is allowed after the name but not before it. Names must match byte for byte, prefix
// and case included.
Result<SvgEvent> SvgReader::read_end_tag() {
  const std::size_t start = pos_;
  const std::string_view rest = text_.substr(pos_ + 2);
  const std::size_t length = name_length(rest);
  if (length == 0) return fail(std::string(kMalformed));
  const std::string_view name = rest.substr(0, length);
  std::size_t i = length;
  while (i < rest.size() && is_space(rest[i])) ++i;
  if (i >= rest.size() || rest[i] != '>') return fail(std::string(kMalformed));
  // An end tag with nothing open is the caller's to judge; one that closes a
  // different element than the open one is malformed.
  if (!open_.empty()) {
    if (open_.back() != name) return fail(std::string(kMalformed));
    open_.pop_back();
  }
  pos_ = start + 2 + i + 1;
  return SvgEvent{SvgEventKind::end, text_.substr(start, pos_ - start), name, {}};
}

SvgAttributeReader::SvgAttributeReader(std::string_view tag_body) : body_(tag_body) {}

// Gives an attribute, an empty optional at the end of the body, or a failure. Failures are not
// remembered as they are in SvgReader, so a caller must stop at the first one.
Result<std::optional<SvgAttribute>> SvgAttributeReader::next() {
  // Kept to tell whether any white space was skipped: a="1"b="2" is refused at b. The first
  // attribute is exempt.
  const std::size_t before = pos_;
  while (pos_ < body_.size() && is_space(body_[pos_])) ++pos_;
  if (pos_ >= body_.size()) return std::optional<SvgAttribute>{};
  // Attributes are separated by white space.
  if (!seen_.empty() && pos_ == before) return fail("malformed attribute");
  const std::size_t length = name_length(body_.substr(pos_));
  if (length == 0) return fail("malformed attribute");
  const std::string_view name = body_.substr(pos_, length);
  pos_ += length;
  while (pos_ < body_.size() && is_space(body_[pos_])) ++pos_;
  if (pos_ >= body_.size() || body_[pos_] != '=') return fail("malformed attribute");
  ++pos_;
  while (pos_ < body_.size() && is_space(body_[pos_])) ++pos_;
  if (pos_ >= body_.size() || (body_[pos_] != '"' && body_[pos_] != '\''))
    return fail("malformed attribute");
  const char quote = body_[pos_];
  // Only the same kind of quote closes the value, so the other kind may stand inside it.
  const std::size_t close = body_.find(quote, pos_ + 1);
  if (close == std::string_view::npos) return fail("malformed attribute");
  const std::string_view value = body_.substr(pos_ + 1, close - pos_ - 1);
  // XML forbids a literal "<" in a value. References are neither checked nor expanded here.
  if (value.find('<') != std::string_view::npos) return fail("malformed attribute");
  pos_ = close + 1;
  // Names are compared as written, so "href" and "xlink:href" count as different attributes.
  if (std::find(seen_.begin(), seen_.end(), name) != seen_.end())
    return fail("duplicate attribute");
  seen_.push_back(name);
  return std::optional<SvgAttribute>{SvgAttribute{name, value}};
}

// Works in a single pass and does not read its own output again: "&amp;lt;" becomes "&lt;", not
// "<". Literal tabs and line breaks turn into spaces, while a referenced one such as "&#10;" keeps
// its character.
Result<std::string> normalize_svg_attribute_value(std::string_view raw_value) {
  std::string out;
  out.reserve(raw_value.size());
  for (std::size_t pos = 0; pos < raw_value.size();) {
    const char c = raw_value[pos];
    if (c == '&') {
      const std::size_t semicolon = raw_value.find(';', pos);
      if (semicolon == std::string_view::npos) return fail("unexpandable reference");
      const std::string_view name = raw_value.substr(pos + 1, semicolon - pos - 1);
      if (auto entity = predefined_entity(name)) {
        out += *entity;
      } else if (auto code_point = char_reference_value(name)) {
        append_utf8(out, *code_point);
      } else {
        return fail("unexpandable reference");
      }
      pos = semicolon + 1;
    } else if (c == '\r') {
      out += ' ';
      // A carriage return and line feed pair is one line break in XML, so it gives one space, not
      // two.
      pos += raw_value.substr(pos).starts_with("\r\n") ? 2 : 1;
    } else if (c == '\t' || c == '\n') {
      out += ' ';
      ++pos;
    } else {
      out += c;
      ++pos;
    }
  }
  return out;
}

// Tabs and line breaks are written as references because normalize_svg_attribute_value would turn
// literal ones into spaces. The apostrophe needs no escape, since the value stands between double
// quotes.
void append_svg_attribute_value(std::string& out, std::string_view value) {
  out += '"';
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace zelqa::figures
