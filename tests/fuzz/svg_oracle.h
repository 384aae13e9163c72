// libxml2 as an oracle for the figure SVG rules, in tests and fuzzing only: a
// general XML reader's view of a document that the check accepted must show
// nothing the check exists to keep out. Never loads anything: no network, no
// DTD, no entity substitution.
#pragma once

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace zelqa::fuzz {

// Both entry points parse with these options and hold the tree in an XmlDoc. canonical_xml turns
// it into one string that can be compared with another, while forbidden_svg_content walks it and
// returns the first problem as a short phrase. The walk hands style elements, style attributes and
// values holding "url(" to style_problem. XML_PARSE_NOENT is left out, so an entity reference in
// content stays a node of its own that the walk can report.
inline constexpr int kOracleParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Owns the parsed tree. `doc` is null when libxml2 refuses the text, which xmlFreeDoc accepts; a
// copy would free the same tree twice.
struct XmlDoc {
  xmlDocPtr doc = nullptr;
  explicit XmlDoc(std::string_view text)
      : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "figure.svg", "UTF-8",
                          kOracleParseOptions)) {}
  ~XmlDoc() { xmlFreeDoc(doc); }
  XmlDoc(const XmlDoc&) = delete;
  XmlDoc& operator=(const XmlDoc&) = delete;
};

// The document in canonical XML (comments dropped); nullopt when libxml2
// refuses it.
inline std::optional<std::string> canonical_xml(std::string_view text) {
  XmlDoc parsed(text);
  if (!parsed.doc) return std::nullopt;
  xmlChar* out = nullptr;
  const int size = xmlC14NDocDumpMemory(parsed.doc, nullptr, XML_C14N_1_0, nullptr, 0, &out);
  if (size < 0) return std::nullopt;
  // The dump is libxml2's own allocation, so it is copied by its length and then given back with
  // xmlFree.
  std::string canonical(reinterpret_cast<const char*>(out), static_cast<std::size_t>(size));
  xmlFree(out);
  return canonical;
}

namespace detail {

// Changes ASCII letters only, whatever the locale; bytes of other UTF-8 characters stay as they
// are.
inline std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

inline std::string text_of(const xmlChar* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

// A style text reaches outside the document or runs something.
inline std::optional<std::string> style_problem(std::string_view style) {
  const std::string text = lower(style);
  // A backslash is refused outright because a CSS escape can spell a word this search would miss:
  // "\75rl(" means "url(".
  for (std::string_view word : {"@import", "javascript:", "expression(", "\\", "image-set("}) {
    if (text.find(word) != std::string::npos) return "style with " + std::string(word);
  }
  // In "url( '#a')" the search starts at 4, skips the space and the quote and finds '#' at 6, so
  // it passes. "url()" and an unfinished "url(" are both problems.
  for (std::size_t pos = text.find("url("); pos != std::string::npos; pos = text.find("url(", pos + 1)) {
    const std::size_t ref = text.find_first_not_of(" \t\r\n\f'\"", pos + 4);
    if (ref == std::string::npos || text[ref] != '#') return "style url outside the document";
  }
  return std::nullopt;
}

// Siblings are taken in the loop and children by recursion, so the stack grows with nesting only.
inline std::optional<std::string> node_problem(xmlNodePtr node) {
  static constexpr std::array<std::string_view, 12> kForbidden = {
      "script", "foreignobject", "iframe", "object", "embed", "audio",
      "video", "link", "set", "animate", "animatetransform", "animatemotion"};
  for (; node; node = node->next) {
    switch (node->type) {
      case XML_PI_NODE: return "processing instruction";
      case XML_ENTITY_REF_NODE: return "entity reference";
      case XML_DTD_NODE: return "document type";
      case XML_ELEMENT_NODE: {
        if (node->ns && text_of(node->ns->href) == "http://www.w3.org/1999/xhtml") return "XHTML element";
        // For a declared prefix libxml2 keeps the local name here, so "svg:script" is compared as
        // "script". Entries of kForbidden must be lower case to match.
        const std::string name = lower(text_of(node->name));
        if (std::find(kForbidden.begin(), kForbidden.end(), name) != kForbidden.end())
          return "forbidden element " + name;
        for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next) {
          const std::string key = lower(text_of(attribute->name));
          // The 1 asks for entities replaced by their text. The result may be null for an empty
          // attribute, which text_of turns into "".
          xmlChar* raw = xmlNodeListGetString(node->doc, attribute->children, 1);
          const std::string value = text_of(raw);
          xmlFree(raw);
          if (key.starts_with("on") && key.size() >= 2) return "event attribute " + key;
          // "xml:base" arrives as "base"; it would change what the document's references resolve
          // against.
          if (key == "base") return "base attribute";
          if (key == "href" && !value.empty() && value[0] != '#') {
            // 22 is the length of the shortest prefix, "data:image/png;base64,". The value is not
            // lowered, so "DATA:" counts as external.
            const bool image_data = name == "image" && value.size() >= 22 &&
                                    (value.starts_with("data:image/png;base64,") ||
                                     value.starts_with("data:image/jpeg;base64,") ||
                                     value.starts_with("data:image/webp;base64,") ||
                                     value.starts_with("data:image/gif;base64,"));
            if (!image_data) return "external href " + value;
          }
          // Catches presentation attributes too, such as fill="url(#g)".
          if (key == "style" || lower(value).find("url(") != std::string::npos) {
            if (auto problem = style_problem(value)) return problem;
          }
        }
        if (name == "style") {
          xmlChar* content = xmlNodeGetContent(node);
          auto problem = style_problem(text_of(content));
          xmlFree(content);
          if (problem) return problem;
        }
        if (auto problem = node_problem(node->children)) return problem;
        break;
      }
      default: break;
    }
  }
  return std::nullopt;
}

}  // namespace detail

// What libxml2 sees in the document that a figure may not hold: nullopt when
// nothing; "not XML" when libxml2 refuses the document.
inline std::optional<std::string> forbidden_svg_content(std::string_view text) {
  XmlDoc parsed(text);
  if (!parsed.doc) return "not XML";
  if (parsed.doc->intSubset || parsed.doc->extSubset) return "document type";
  xmlNodePtr root = xmlDocGetRootElement(parsed.doc);
  if (!root || detail::lower(detail::text_of(root->name)) != "svg") return "root is not svg";
  // Starts at the document's children, not at the root, so processing instructions beside the root
  // are seen.
  return detail::node_problem(parsed.doc->children);
}

}  // namespace zelqa::fuzz
