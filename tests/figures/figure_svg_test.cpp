/*
 * Pins down what the SVG figure functions accept, what they return and the exact message they fail
 * with. Most tests walk a table of inputs: a row expects either a result or a whole error text, so
 * a document refused under the wrong rule still counts as a failure. Fragments are wrapped in a
 * common root element to keep the rows short. The image tests chain the functions, because
 * restoring needs both the rewritten text and the image list that hiding returned. The tests share
 * constants and helpers but no mutable state.
 */
#include "figures/figure_svg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "testing/matchers.h"

namespace zelqa::figures {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;

// One embedded value for rows that vary the element around it: it passes as the href of an image
// and is refused on a use element, so the element matters as well as the data.
constexpr std::string_view kPng = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUg==";

// Rows are filled in by position, so the order of these fields is part of how the tables below
// read.
struct Case {
  std::string name;
  std::string input;
  // The first table of CutsOneSvgFromTheReply stores the expected SVG text here instead of an
  // error.
  std::string error;  // empty: succeeds
};

// Declares the xlink prefix so that rows may use xlink:href in well-formed XML. Nothing is added
// around the inner text, not even a line break, because several tests compare results with this
// string byte for byte.
std::string svg(std::string_view inner) {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">" +
         std::string(inner) + "</svg>";
}

constexpr std::string_view kExecutable = "Executable SVG content is not supported";
constexpr std::string_view kExecutableAttribute = "Executable SVG attributes are not supported";
// The answer to an href that is neither empty, a # fragment, nor a raster data URL on an image
// element. A relative file name falls under it just as a web address does.
constexpr std::string_view kExternal = "External SVG resources are not supported; embed images first";
// For a url( that does not lead to a # fragment, whether it stands in a style or in an attribute
// such as fill, and for image-set.
constexpr std::string_view kExternalStyle = "External SVG styles are not supported";
// For @import, javascript:, expression( and a backslash. The backslash matters because CSS reads
// \72 as the letter r, so u\72l( would mean url( without containing that text.
constexpr std::string_view kExecutableStyle = "External or executable SVG styles are not supported";

// Which documents the check accepts, and the one text each refused document gets.
TEST(SanitizeSvg, AcceptsStaticDrawingsAndNamesTheFirstBrokenRule) {
  // A std::string, because the rows join it to literals with +, which a string_view does not offer
  // here.
  const std::string png(kPng);
  // The rows also fix the order of judgement: <script a=b/> gets the message for the element, not
  // the one for its unquoted attribute. Values are judged after character references are resolved,
  // so &#104;ttp is read as http and &#117;rl( as url(. Style text is joined across a comment, so
  // ur<!---->l( counts as url(, while an element inside a style is refused outright. SCRIPT and
  // ONCLICK are caught in capitals, but the raster data prefix must be in lower case to pass.
  const std::vector<Case> cases = {
      {"empty-element root", "<svg/>", ""},
      {"root in capitals", "<SVG></SVG>", ""},
      {"prefixed root", "<s:svg xmlns:s=\"http://www.w3.org/2000/svg\"><s:g/></s:svg>", ""},
      {"xml declaration and comment", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n" + svg("<g/>") + "\n", ""},
      {"blank", " \n\t", "Invalid or oversized SVG"},
      {"empty", "", "Invalid or oversized SVG"},
      {"top-level g", "<g/>", "Expected one SVG root"},
      {"second root", "<svg/><svg/>", "Expected one SVG root"},
      {"script in capitals", svg("<SCRIPT>alert(1)</SCRIPT>"), std::string(kExecutable)},
      {"foreignObject", svg("<foreignObject><div/></foreignObject>"), std::string(kExecutable)},
      {"animateMotion", svg("<animateMotion path=\"M0 0\"/>"), std::string(kExecutable)},
      {"set", svg("<set attributeName=\"x\" to=\"1\"/>"), std::string(kExecutable)},
      {"prefixed script", svg("<h:script xmlns:h=\"http://www.w3.org/1999/xhtml\"/>"), std::string(kExecutable)},
      {"XHTML namespace by prefix", svg("<h:img xmlns:h=\"http://www.w3.org/1999/xhtml\" src=\"http://x/a.png\"/>"), std::string(kExecutable)},
      {"XHTML namespace as default", svg("<g><meta xmlns=\"http://www.w3.org/1999/xhtml\"/></g>"), std::string(kExecutable)},
      {"other namespaces", svg("<metadata><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/></metadata>"), ""},
      {"name that only begins with script", svg("<scripted/>"), ""},
      {"onclick", svg("<rect onclick=\"alert(1)\"/>"), std::string(kExecutableAttribute)},
      {"ONCLICK", svg("<rect ONCLICK=\"alert(1)\"/>"), std::string(kExecutableAttribute)},
      {"prefixed onload", "<svg a:onload=\"x\" xmlns:a=\"u:a\"/>", std::string(kExecutableAttribute)},
      {"xml:base", svg("<g xml:base=\"http://example.com/\"/>"), std::string(kExecutableAttribute)},
      {"attribute named o", svg("<rect o=\"1\"/>"), ""},
      {"png on href", svg("<image href=\"" + png + "\"/>"), ""},
      {"png on xlink:href", svg("<image xlink:href=\"" + png + "\"/>"), ""},
      {"jpeg, webp, gif", svg("<image href=\"data:image/jpeg;base64,AA\"/><image href=\"data:image/webp;base64,AA\"/><image href=\"data:image/gif;base64,AA\"/>"), ""},
      {"svg data url", svg("<image href=\"data:image/svg+xml;base64,PHN2Zy8+\"/>"), std::string(kExternal)},
      {"png prefix in capitals", svg("<image href=\"DATA:IMAGE/PNG;BASE64,AAAA\"/>"), std::string(kExternal)},
      {"prefix alone is too short", svg("<image href=\"data:image/png;base64\"/>"), std::string(kExternal)},
      {"relative file", svg("<image href=\"photo.png\"/>"), std::string(kExternal)},
      {"web address on a link", svg("<a href=\"https://example.com/\"><text>x</text></a>"), std::string(kExternal)},
      {"javascript link", svg("<a xlink:href=\"javascript:alert(1)\"/>"), std::string(kExternal)},
      {"png data url on use", svg("<use href=\"" + png + "\"/>"), std::string(kExternal)},
      {"use of a fragment", svg("<use href=\"#a\"/><use xlink:href=\"#b\"/><a href=\"\"/>"), ""},
      {"href spelt with references", svg("<image href=\"&#104;ttp://example.com/a.png\"/>"), std::string(kExternal)},
      {"fill by fragment", svg("<rect fill=\"url(#grad)\"/>"), ""},
      {"fill from the web", svg("<rect fill=\"url(http://example.com/p.svg#g)\"/>"), std::string(kExternalStyle)},
      {"fill from the web in capitals", svg("<rect fill=\"URL(http://example.com/p.svg#g)\"/>"), std::string(kExternalStyle)},
      {"plain colour in style", svg("<rect style=\"fill: red\"/>"), ""},
      {"unclosed url in style", svg("<rect style=\"fill:url(#a\"/>"), "Invalid SVG style"},
      {"expression in style", svg("<rect style=\"width:expression(alert(1))\"/>"), std::string(kExecutableStyle)},
      {"backslash escape in style", svg("<rect style=\"fill:u\\72l(http://x)\"/>"), std::string(kExecutableStyle)},
      {"url spelt with a reference", svg("<rect fill=\"&#117;rl(http://x/)\"/>"), std::string(kExternalStyle)},
      {"style element with fragments", svg("<style>.a{fill:url(#g)} .b{clip-path:url( '#c' )}</style>"), ""},
      {"import in a CDATA style", svg("<style><![CDATA[@import url(#x);]]></style>"), std::string(kExecutableStyle)},
      {"web address in a CDATA style", svg("<style><![CDATA[.a{fill:url(http://x/)}]]></style>"), std::string(kExternalStyle)},
      {"url split by a comment", svg("<style>.a{fill:ur<!---->l(http://x/)}</style>"), std::string(kExternalStyle)},
      {"escaped ampersand in style", svg("<style>.a{font-family:A &amp; B}</style>"), "Encoded SVG styles are not supported"},
      {"escaped ampersand in text", svg("<text>A &amp; B &#169;</text>"), ""},
      {"empty style element", svg("<style/><text>@import</text>"), ""},
      {"style element nested in a style", svg("<style>.a{fill:url(x)}<style>.b{}</style></style>"), "Invalid SVG style"},
      {"url split by an element in a style", svg("<style>.a{fill:ur<g>x</g>l(http://x/)}</style>"), "Invalid SVG style"},
      {"image-set in style", svg("<rect style=\"mask-image:image-set('http://x/a.png' 1x)\"/>"), std::string(kExternalStyle)},
      {"style-sheet processing instruction", "<?xml-stylesheet href=\"a.css\"?>" + svg(""), "SVG declarations and external entities are not supported"},
      {"processing instruction inside", svg("<?php echo 1 ?>"), "SVG declarations and external entities are not supported"},
      {"document type", "<!DOCTYPE svg>" + svg(""), "SVG declarations and external entities are not supported"},
      {"entity declared in a document type", "<!DOCTYPE svg [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><svg>&e;</svg>", "SVG declarations and external entities are not supported"},
      {"unknown entity", svg("<text>&e;</text>"), "Invalid SVG XML"},
      {"mismatched end tag", "<svg><g></svg></g>", "Invalid SVG XML"},
      {"unclosed quote", "<svg a=\"x/>", "Invalid SVG XML"},
      {"not UTF-8", svg("<text>\xff</text>"), "Invalid SVG XML"},
      {"unquoted attribute", "<svg a=b/>", "Invalid SVG attribute"},
      {"duplicate attribute", "<svg a=\"1\" a=\"2\"/>", "Invalid SVG attribute"},
      {"unexpandable reference in a value", "<svg a=\"&e;\"/>", "Invalid SVG attribute"},
      {"forbidden element before a bad attribute", svg("<script a=b/>"), std::string(kExecutable)},
      {"end tag with nothing open", "</g>", "Invalid SVG nesting"},
      {"text before the root", "hello<svg/>", "Text outside SVG root"},
      {"text after the root", "<svg/>bye", "Text outside SVG root"},
      {"no root", "<!-- only -->", "SVG root is missing or incomplete"},
      {"root left open", "<svg><g/>", "SVG root is missing or incomplete"},
  };
  for (const auto& c : cases) {
    // An EXPECT lets the loop go on after a failure, so the row's name is what tells which input
    // went wrong.
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_THAT(sanitize_svg(c.input), Succeeds());
    } else {
      // Eq compares the whole message. A substring match could not tell the two style messages
      // apart as surely, since their wording overlaps.
      EXPECT_THAT(sanitize_svg(c.input), FailsWith(Eq(c.error)));
    }
  }
}

// The size gate refuses one byte over the limit before reading anything.
TEST(SanitizeSvg, RefusesTextOverTheSizeLimit) {
  // Five characters of tag plus kMaxSvgBytes spaces make a text four bytes longer than wanted; the
  // resize then cuts it to exactly one byte over the limit.
  std::string big = "<svg>" + std::string(kMaxSvgBytes, ' ');
  big.resize(kMaxSvgBytes + 1, ' ');
  // The root is left open as well, which on its own would give "SVG root is missing or
  // incomplete". Getting the size message shows that the length is judged first.
  EXPECT_THAT(sanitize_svg(big), FailsWith(Eq("Invalid or oversized SVG")));
}

// Style texts: fragments pass in every spelling; anything that reaches out or runs fails.
TEST(CheckSvgStyle, PassesFragmentsOnly) {
  // These texts reach the style check directly, with no XML around them. An unclosed url has two
  // outcomes: in "fill:url(" no # follows the parenthesis, so it counts as external, while
  // "fill:url(#a" is a fragment that lacks its end and is an invalid style. One good fragment does
  // not excuse a later url, as the row with url(b.svg) in second place shows.
  const std::vector<Case> cases = {
      {"plain", "fill:red;stroke:#000", ""},
      {"fragment with quotes and spaces", "fill: URL( \"#Grad\" ); stroke:url('#b')", ""},
      {"two fragments", "url(#a) url(#b)", ""},
      {"data url", "fill:url(data:image/png;base64,AAAA)", std::string(kExternalStyle)},
      {"web address", "fill:url(https://example.com/x)", std::string(kExternalStyle)},
      {"file name", "fill:url(a.svg#x)", std::string(kExternalStyle)},
      {"second url outside", "url(#a) url(b.svg)", std::string(kExternalStyle)},
      {"url at the very end", "fill:url(", std::string(kExternalStyle)},
      {"no closing parenthesis", "fill:url(#a", "Invalid SVG style"},
      {"import", "@IMPORT 'x.css';", std::string(kExecutableStyle)},
      {"javascript", "behavior:JavaScript:alert(1)", std::string(kExecutableStyle)},
      {"expression", "width:EXPRESSION(1)", std::string(kExecutableStyle)},
      {"backslash", "fill:\\75rl(x)", std::string(kExecutableStyle)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error.empty()) {
      EXPECT_THAT(check_svg_style(c.input), Succeeds());
    } else {
      EXPECT_THAT(check_svg_style(c.input), FailsWith(Eq(c.error)));
    }
  }
}

// The SVG cut from a reply: its extent, trimming, and the check run on it.
TEST(ExtractReplySvg, CutsOneSvgFromTheReply) {
  const std::string one = svg("<rect/>");
  // Here the third field is the expected result. The self-closed roots have no </svg> to end the
  // cut at; it must still stop at "/>" and drop the white space after it.
  const std::vector<Case> cases = {
      {"words around", "Here it is:\n" + one + "\nEnjoy.", one},
      {"self-closed root only", "  <svg/>  \n", "<svg/>"},
      {"self-closed root after words", "Sure: <svg width=\"1\"/>\n", "<svg width=\"1\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(extract_reply_svg(c.input), HoldsValue(Eq(c.error)));
  }
  // Two drawings in one reply are cut as a single piece, from the first "<svg" to the last
  // "</svg>", and the check then refuses it: white space between them leaves a second root, words
  // between them leave text outside the root. The search for the tag is case-sensitive, so <SVG/>
  // is not found here although the check by itself accepts a root in capitals.
  const std::vector<Case> failures = {
      {"no svg", "I cannot draw that.", "The model did not return an SVG"},
      {"capital tag is not found", "<SVG/>", "The model did not return an SVG"},
      {"cut off in an element", "<svg><rect width=\"1", "The model returned an incomplete SVG"},
      {"close before open", "</svg> and then <svg", "The model returned an incomplete SVG"},
      {"two svgs with white space between", one + "\n\n" + one, "Expected one SVG root"},
      {"two svgs with words between", one + " and " + one, "Text outside SVG root"},
      {"script", svg("<script/>"), std::string(kExecutable)},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    // The script row expects the check's own message, so extraction must pass that error on
    // unchanged.
    EXPECT_THAT(extract_reply_svg(c.input), FailsWith(Eq(c.error)));
  }
}

// The check refuses a document type, so an import has to take this one out before the rest can
// pass.
constexpr std::string_view kDoctype =
    "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">";

// An import keeps the document as written, less the SVG 1.1 document type; any
// other declaration is refused.
TEST(PrepareImportedSvg, DropsOnlyTheSvg11DocumentType) {
  // Begins with a line break and contains an escaped ampersand, so the comparisons show that the
  // break after the document type stays and that the text is not rewritten.
  const std::string body = "\n" + svg("<text>a &amp; b</text>");
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  EXPECT_THAT(prepare_imported_svg(head + std::string(kDoctype) + body), HoldsValue(Eq(head + body)));
  // The same declaration in another valid spelling: extra spaces, a line break, single quotes,
  // https and a space before the closing bracket. Recognition must not depend on the exact bytes
  // of kDoctype.
  const std::string loose =
      "<!DOCTYPE  svg\n PUBLIC '-//W3C//DTD SVG 1.1//EN'   'https://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd' >";
  EXPECT_THAT(prepare_imported_svg(loose + body), HoldsValue(Eq(body)));
  // Without a document type the text comes back as it went in.
  EXPECT_THAT(prepare_imported_svg(body), HoldsValue(Eq(body)));

  // Declarations, malformed XML and bad encoding get messages of the import's own, and the last
  // two are told apart, where sanitize_svg answers both with "Invalid SVG XML". The script row
  // keeps the check's English text. In the first row both identifiers are the accepted ones, so
  // the internal subset alone causes the refusal.
  const std::vector<Case> failures = {
      {"internal subset with an entity",
       "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\" "
       "[<!ENTITY x \"y\">]>" + body,
       "SVG 包含不支持的声明或外部实体"},
      {"other system identifier",
       "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://evil.example/svg11.dtd\">" + body,
       "SVG 包含不支持的声明或外部实体"},
      {"SVG 1.0", "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.0//EN\" \"http://www.w3.org/TR/2001/REC-SVG-20010904/DTD/svg10.dtd\">" + body,
       "SVG 包含不支持的声明或外部实体"},
      {"malformed", "<svg><g></svg>", "SVG 文件内容无效"},
      {"not UTF-8", svg("<text>\xc3</text>"), "SVG 文件编码无效"},
      {"script", svg("<script/>"), std::string(kExecutable)},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(prepare_imported_svg(c.input), FailsWith(Eq(c.error)));
  }
}

// Images leave as references in document order and come back where each
// reference stands, even when the model moved them.
TEST(HideSvgImages, ReplacesEachEmbeddedImageAndRestoresIt) {
  // The two values differ in type and payload, so an image restored in the wrong place changes the
  // compared text.
  const std::string first = "data:image/png;base64,AAAA";
  const std::string second = "data:image/jpeg;base64,BBBB";
  // Written with double quotes and single spaces, the form in which image tags are written back;
  // otherwise the byte-for-byte comparison after restoring would fail. It covers both href
  // spellings and both a self-closed and an explicitly closed image.
  const std::string original = svg("<image id=\"a\" href=\"" + first + "\"/><g><image xlink:href=\"" +
                                   second + "\" width=\"2\"></image></g>");
  auto hidden = hide_svg_images(original);
  ASSERT_THAT(hidden, Succeeds());
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(hidden->images.size(), 2u);
  EXPECT_EQ(hidden->images[0].value, first);
  EXPECT_EQ(hidden->images[1].value, second);
  // Restoring finds an image by its reference, so two equal references could not be told apart.
  EXPECT_NE(hidden->images[0].reference, hidden->images[1].reference);
  for (const auto& image : hidden->images) {
    // 16 characters of prefix and 36 of UUID make 52.
    EXPECT_EQ(image.reference.size(), 52u);
    EXPECT_TRUE(image.reference.starts_with(kHiddenImagePrefix));
    // The first 16 skips the prefix. In a UUID the version digit follows 8 digits, a hyphen, 4
    // digits and another hyphen, which puts it at index 14.
    EXPECT_EQ(image.reference[16 + 14], '4');  // version 4
  }
  EXPECT_EQ(hidden->svg.find("data:image"), std::string::npos);
  EXPECT_NE(hidden->svg.find(hidden->images[0].reference), std::string::npos);
  // A reference begins with #, so the check takes it for a fragment and the text can pass while
  // its images are out.
  EXPECT_THAT(sanitize_svg(hidden->svg), Succeeds());
  EXPECT_THAT(restore_svg_images(hidden->svg, hidden->images), HoldsValue(Eq(original)));

  // The model swaps the two references: each image follows its reference.
  const std::string& a = hidden->images[0].reference;
  const std::string& b = hidden->images[1].reference;
  // The first reference is used twice, since a copied image must get its data in both places. The
  // ids and widths of the original are gone, so nothing but the reference can lead to the data.
  const std::string swapped = svg("<image href=\"" + b + "\"/><image href=\"" + a + "\"/><image href=\"" + a + "\"/>");
  EXPECT_THAT(restore_svg_images(swapped, hidden->images),
              HoldsValue(Eq(svg("<image href=\"" + second + "\"/><image href=\"" + first + "\"/><image href=\"" +
                                first + "\"/>"))));

  // The last character becomes 1 if it was 0 and 0 otherwise, so it is sure to differ while prefix
  // and length stay right.
  std::string altered = a;
  altered.back() = altered.back() == '0' ? '1' : '0';
  const std::string image_changed =
      "The model changed an original image reference; your current figure is unchanged";
  // A value that starts with the prefix but matches no known reference is an error, not an
  // ordinary fragment left in place. Restoring also parses the whole text again, so malformed XML,
  // bad encoding and a doubled href each fail with their own message.
  const std::vector<Case> failures = {
      {"one character changed", svg("<image href=\"" + altered + "\"/>"), image_changed},
      {"bare prefix", svg("<image href=\"#zelqa-embedded-\"/>"), image_changed},
      {"unreadable attribute", svg("<image href=\"#x\" href=\"#y\"/>"), "Invalid SVG image attribute"},
      {"malformed", "<svg><image></svg>", "Invalid SVG XML"},
      {"not UTF-8", svg("<text>\xc3</text>"), "Invalid SVG encoding"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(restore_svg_images(c.input, hidden->images), FailsWith(Eq(c.error)));
  }
  // With an empty list even a genuine reference is unknown, and it is refused rather than left in
  // the figure.
  EXPECT_THAT(restore_svg_images(svg("<image href=\"" + a + "\"/>"), {}), FailsWith(Eq(image_changed)));
}

// Which values are hidden: any data:image/ value of an "image" element's href,
// the element name compared exactly; everything else keeps its value.
TEST(HideSvgImages, HidesOnlyImageDataOfImageElements) {
  // The third field is the number of images expected to be hidden; 0 also means that the text must
  // come back unchanged.
  struct Row {
    std::string name;
    std::string inner;
    std::size_t hidden;
  };
  // The prefix "data:image/" has 11 characters, so "data:image" with 10 falls just short. Hiding
  // goes by this prefix and not by the raster types the check accepts, which is why SVG data is
  // taken out too. The namespace prefix of an element is ignored, but capitals in Image or HREF
  // prevent a match.
  const std::vector<Row> rows = {
      {"exactly the 11-byte prefix", "<image href=\"data:image/\"/>", 1},
      {"shorter data value", "<image href=\"data:image\"/>", 0},
      {"svg data is hidden too", "<image href=\"data:image/svg+xml,x\"/>", 1},
      {"capital I", "<Image href=\"data:image/png;base64,AA\"/>", 0},
      {"prefixed element", "<s:image xmlns:s=\"http://www.w3.org/2000/svg\" href=\"data:image/png;base64,AA\"/>", 1},
      {"HREF in capitals", "<image HREF=\"data:image/png;base64,AA\"/>", 0},
      {"use element", "<use href=\"data:image/png;base64,AA\"/>", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto hidden = hide_svg_images(svg(row.inner));
    ASSERT_THAT(hidden, Succeeds());
    EXPECT_EQ(hidden->images.size(), row.hidden);
    if (row.hidden == 0) {
      // This equality holds because the rows already use the quotes and spacing in which image
      // tags are written.
      EXPECT_EQ(hidden->svg, svg(row.inner));
    }
  }
}

// Values come back in their normalised form, escaped so that a reader gets the
// same value again.
TEST(HideSvgImages, RewritesImageAttributesInNormalisedForm) {
  // The parsed title is a&b, a double quote, a line break and c. Written in double quotes, its
  // quote must become &quot;, and the line break must stay &#10;, because an XML reader turns a
  // raw line break in an attribute into a space.
  auto hidden = hide_svg_images(svg("<image\n title='a&amp;b\"&#10;c'  href='#x'/>"));
  ASSERT_THAT(hidden, Succeeds());
  EXPECT_EQ(hidden->svg, svg("<image title=\"a&amp;b&quot;&#10;c\" href=\"#x\"/>"));
  // Nothing was hidden, yet the tag was rewritten: the new form does not depend on finding an
  // embedded image.
  EXPECT_TRUE(hidden->images.empty());
}

// The five operations on one figure: import, hide, restore, check, extract.
TEST(FigureSvg, FiveOperationsRoundTrip) {
  // Combines the parts that rewriting could disturb: a style pointing to a fragment, an embedded
  // image after another attribute, an escaped character and text outside ASCII.
  const std::string figure = svg(
      "<defs><linearGradient id=\"g\"/></defs><style>.t{fill:url(#g)}</style>"
      "<rect class=\"t\" width=\"10\" height=\"5\"/><image x=\"1\" href=\"" + std::string(kPng) +
      "\"/><text>α &lt; β</text>");
  auto imported = prepare_imported_svg(std::string(kDoctype) + figure);
  ASSERT_THAT(imported, HoldsValue(Eq(figure)));
  auto hidden = hide_svg_images(*imported);
  ASSERT_THAT(hidden, Succeeds());
  // The words and the code fence around the figure must fall away, leaving exactly the text that
  // hiding produced, references included.
  auto reply = extract_reply_svg("Updated figure:\n```svg\n" + hidden->svg + "\n```\n");
  ASSERT_THAT(reply, HoldsValue(Eq(hidden->svg)));
  auto restored = restore_svg_images(*reply, hidden->images);
  // The image list comes from the hiding step and not from the reply, so it has to be kept until
  // the answer is back.
  ASSERT_THAT(restored, HoldsValue(Eq(figure)));
  EXPECT_THAT(sanitize_svg(*restored), Succeeds());
}

}  // namespace
}  // namespace zelqa::figures
