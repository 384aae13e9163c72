// The XML reader behind every SVG the figure editor accepts. It is our own on
// purpose: a general XML library resolves document types and entities by
// itself, and the figure rules need to see each of them. This reader never
// loads anything (no DTD, no entity, no file, no network); it hands every
// reference, document type declaration, processing instruction and CDATA
// section to its caller as an event of its own.
//
// Events are slices of the input: writing each event's `raw` bytes in order
// gives back the input (less a leading byte order mark).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelqa::figures {

enum class SvgEventKind {
  start,                   // <name ...>
  empty,                   // <name .../>
  end,                     // </name>
  text,                    // character data between markup and references
  reference,               // &name; or &#...; standing in text
  cdata,                   // <![CDATA[...]]>
  comment,                 // <!--...-->
  declaration,             // <?xml ...?> at the head of the document
  processing_instruction,  // <?target ...?>
  doctype,                 // <!DOCTYPE ...>
  end_of_input,
};

struct SvgEvent {
  SvgEventKind kind = SvgEventKind::end_of_input;
  // The event's bytes exactly as they stand in the input.
  std::string_view raw;
  // Tags: the qualified element name. References: the entity name, or "#..."
  // for a character reference. Processing instructions: the target.
  std::string_view name;
  // Tags: the attribute part after the name (for an empty-element tag, without
  // the closing "/"). Text: the text. CDATA and comments: their content.
  // Declarations and processing instructions: the text after the target.
  // Document types: the text after the keyword "DOCTYPE".
  std::string_view body;
};

// One attribute as written: its qualified name and its value between the
// quotation marks, references not yet expanded.
struct SvgAttribute {
  std::string_view name;
  std::string_view raw_value;
};

// Reads the events of one document in order. What XML calls malformed is an
// error, with these exceptions left to the caller's rules: text and end tags
// outside the root element, a second root, and elements still open at the end
// of input. Attributes are read only when asked for (`SvgAttributeReader`), so
// a caller's rules on the element itself come before those on its attributes.
class SvgReader {
 public:
  explicit SvgReader(std::string_view text);

  // The next event; after `end_of_input`, `end_of_input` again. An error
  // stands for the rest of the document.
  base::Result<SvgEvent> next();

  // Number of elements open after the last event.
  std::size_t depth() const { return open_.size(); }

 private:
  base::Result<SvgEvent> read_markup();
  base::Result<SvgEvent> read_tag();
  base::Result<SvgEvent> read_end_tag();
  base::Result<SvgEvent> read_reference();
  base::Result<SvgEvent> read_text();

  std::string_view text_;
  std::size_t pos_ = 0;
  bool seen_element_ = false;
  bool seen_doctype_ = false;
  bool failed_ = false;
  std::vector<std::string_view> open_;
};

// Reads the attributes of one tag's `body` in order. A malformed attribute or
// a name given twice is an error.
class SvgAttributeReader {
 public:
  explicit SvgAttributeReader(std::string_view tag_body);

  // The next attribute; nullopt after the last.
  base::Result<std::optional<SvgAttribute>> next();

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> seen_;
};

// An attribute value as XML normalises it: the five predefined entities and
// character references expanded, each tab, line feed and carriage return
// (a CR LF pair counting once) written as a space. Fails on a reference it
// cannot expand.
base::Result<std::string> normalize_svg_attribute_value(std::string_view raw_value);

// The text after the first colon of a qualified name (the whole name when it
// has none).
std::string_view svg_local_part(std::string_view qualified_name);

// Writes an attribute value between double quotation marks so that the reader
// normalises it back to `value`.
void append_svg_attribute_value(std::string& out, std::string_view value);

}  // namespace zelqa::figures
