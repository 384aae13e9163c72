#include "figures/svg_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/matchers.h"

namespace zelqa::figures {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

struct Seen {
  SvgEventKind kind;
  std::string name;
  std::string body;
  friend bool operator==(const Seen&, const Seen&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Seen& seen) {
    return out << static_cast<int>(seen.kind) << " [" << seen.name << "] [" << seen.body << "]";
  }
};

// Every event up to the end of input, or the reader's error; the raw slices
// joined must give back the input, less a leading byte order mark.
base::Result<std::vector<Seen>> read_all(std::string_view text) {
  SvgReader reader(text);
  std::vector<Seen> seen;
  std::string joined;
  for (int i = 0; i < 1000; ++i) {
    auto event = reader.next();
    if (!event) return std::unexpected(event.error());
    if (event->kind == SvgEventKind::end_of_input) {
      if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
      EXPECT_EQ(joined, text);
      return seen;
    }
    joined += event->raw;
    seen.push_back({event->kind, std::string(event->name), std::string(event->body)});
  }
  ADD_FAILURE() << "no end of input";
  return seen;
}

// Each kind of markup is its own event, nothing expanded or loaded.
TEST(SvgReader, ReportsEachMarkupAsItsOwnEvent) {
  using K = SvgEventKind;
  const std::string text =
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>"
      "<!DOCTYPE svg SYSTEM \"file:///etc/passwd\" [<!ENTITY x SYSTEM \"http://example.com/\">]>"
      "<!-- note --><?pi data?><svg a='1'><style><![CDATA[.a{}]]></style>"
      "x &amp;&#x41;&x0; <g/></svg>\n";
  // &x0; is no entity XML predefines: the reader refuses it rather than look it up.
  EXPECT_THAT(read_all(text), FailsWith(::testing::_));
  const std::string clean =
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"no\"?>"
      "<!DOCTYPE svg SYSTEM \"file:///etc/passwd\" [<!ENTITY x SYSTEM \"http://example.com/\">]>"
      "<!-- note --><?pi data?><svg a='1'><style><![CDATA[.a{}]]></style>"
      "x &amp;&#x41; <g/></svg>\n";
  const std::vector<Seen> expected = {
      {K::declaration, "xml", " version=\"1.0\" encoding=\"utf-8\" standalone=\"no\""},
      {K::doctype, "DOCTYPE", " svg SYSTEM \"file:///etc/passwd\" [<!ENTITY x SYSTEM \"http://example.com/\">]"},
      {K::comment, "", " note "},
      {K::processing_instruction, "pi", " data"},
      {K::start, "svg", " a='1'"},
      {K::start, "style", ""},
      {K::cdata, "", ".a{}"},
      {K::end, "style", ""},
      {K::text, "", "x "},
      {K::reference, "amp", ""},
      {K::reference, "#x41", ""},
      {K::text, "", " "},
      {K::empty, "g", ""},
      {K::end, "svg", ""},
      {K::text, "", "\n"},
  };
  EXPECT_THAT(read_all(clean), HoldsValue(Eq(expected)));
}

// What the reader leaves to its callers: stray end tags, text and second roots
// outside the root, elements open at the end.
TEST(SvgReader, LeavesDocumentShapeToItsCaller) {
  for (std::string_view text : {"</g>", "text<svg/>", "<svg/><svg/>", "<svg><g>", "\xEF\xBB\xBF<svg/>"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(read_all(text).has_value());
  }
}

// Malformed XML is the reader's error, wherever it stands.
TEST(SvgReader, RefusesMalformedXml) {
  const std::vector<std::string> cases = {
      "<svg><g></svg>",                        // mismatched end tag
      "<svg a=\"1/>",                           // unclosed quote
      "<1svg/>",                                // bad name
      "<svg/ >",                                // text after the slash
      "<svg\"a\"/>",                            // no space after the name
      "< svg/>",                                // no name
      "<svg>&bogus;</svg>",                     // entity XML does not predefine
      "<svg>&#0;</svg>",                        // reference to no character
      "<svg>&#xD800;</svg>",                    // surrogate
      "<svg>&amp</svg>",                        // reference never closed
      "&amp;<svg/>",                            // reference outside the root
      "<svg/><!DOCTYPE svg>",                   // document type after the root
      "<!DOCTYPE svg><!DOCTYPE svg><svg/>",     // two document types
      "<!doctype svg><svg/>",                   // keyword in lower case
      "<!DOCTYPE svg [<!ENTITY a 'b'><svg/>",   // internal subset never closed
      "<svg/><?xml version=\"1.0\"?>",          // declaration not at the head
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?><svg/>",
      "<?xml version=\"1.0\" encoding=\"UTF-7\"?><svg/>",
      "<?xml encoding=\"UTF-8\"?><svg/>",       // no version
      "<?XML version=\"1.0\"?><svg/>",
      "<svg>]]></svg>",                         // CDATA end in text
      "<![CDATA[x]]><svg/>",                    // CDATA outside the root
      "<svg><!-- a -- b --></svg>",             // double hyphen in a comment
      "<svg><!-- a ---></svg>",
      "<svg><!-- open</svg>",
      "<svg>\x01</svg>",                        // control character
      "<svg>\xEF\xBF\xBF</svg>",                // U+FFFF
      "<svg><!ELEMENT x ANY></svg>",
      "<svg><?></svg>",                         // processing instruction without target
      "<svg><![CDATA[x</svg>",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(read_all(text).has_value());
  }
}

// Attributes: read in order; malformed ones and duplicates are errors.
TEST(SvgAttributeReader, ReadsAttributesInOrder) {
  struct Row {
    std::string body;
    std::vector<std::pair<std::string, std::string>> attributes;  // empty with error: fails
    bool fails;
  };
  const std::vector<Row> rows = {
      {" a=\"1\" b = '2'\n c=\"\"", {{"a", "1"}, {"b", "2"}, {"c", ""}}, false},
      {" x:y=\"&amp;\"", {{"x:y", "&amp;"}}, false},
      {" a=\"1\"b=\"2\"", {{"a", "1"}}, true},
      {" a=1", {}, true},
      {" a", {}, true},
      {" a=\"<\"", {}, true},
      {" a=\"1\" a='2'", {{"a", "1"}}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    SvgAttributeReader reader(row.body);
    std::vector<std::pair<std::string, std::string>> read;
    bool failed = false;
    for (int i = 0; i < 10; ++i) {
      auto attribute = reader.next();
      if (!attribute) {
        failed = true;
        break;
      }
      if (!*attribute) break;
      read.emplace_back(std::string((*attribute)->name), std::string((*attribute)->raw_value));
    }
    EXPECT_EQ(read, row.attributes);
    EXPECT_EQ(failed, row.fails);
  }
}

// Values normalise as XML says; a reference that cannot be expanded fails.
TEST(SvgAttributeValue, NormalisesReferencesAndWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"a&lt;b&gt;&amp;&apos;&quot;", "a<b>&'\""},
      {"&#65;&#x42;&#x20AC;&#x1F600;", "AB\u20AC\U0001F600"},
      {"a\tb\nc\r\nd\re", "a b c d e"},
      {"&#10;&#9;", "\n\t"},
  };
  for (const auto& [raw, value] : rows) {
    SCOPED_TRACE(raw);
    EXPECT_THAT(normalize_svg_attribute_value(raw), HoldsValue(Eq(value)));
    std::string written;
    append_svg_attribute_value(written, value);
    EXPECT_THAT(normalize_svg_attribute_value(std::string_view(written).substr(1, written.size() - 2)),
                HoldsValue(Eq(value)));
  }
  for (std::string_view raw : {"&e;", "&#0;", "&#x110000;", "&amp", "&#;", "&#x;", "&#12a;"}) {
    SCOPED_TRACE(raw);
    EXPECT_FALSE(normalize_svg_attribute_value(raw).has_value());
  }
}

}  // namespace
}  // namespace zelqa::figures
