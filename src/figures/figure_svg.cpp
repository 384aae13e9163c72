/*
 * Decides whether SVG text is accepted, and swaps embedded image data for short references and
 * back. `sanitize_svg` walks the reader's events with a depth counter, passing each tag to
 * `check_attributes` and each gathered style sheet to `check_svg_style`. `extract_reply_svg` and
 * `prepare_imported_svg` first cut or rewrite their text and then sanitize the result.
 * `hide_svg_images` and `restore_svg_images` both run `rewrite_images` with a different callback;
 * restoring needs the image list that hiding returned, which the caller keeps in between.
 */
#include "figures/figure_svg.h"

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "figures/svg_reader.h"

namespace zelqa::figures {
namespace {

using base::fail;
using base::Result;

// Compared with the lower-case local part of an element's name, whole.
constexpr std::array<std::string_view, 12> kForbiddenElements = {
    "script", "foreignobject", "iframe", "object", "embed", "audio",
    "video", "link", "set", "animate", "animatetransform", "animatemotion"};

// Compared byte for byte, in this order.
constexpr std::array<std::string_view, 4> kImageDataPrefixes = {
    "data:image/png;base64,", "data:image/jpeg;base64,", "data:image/webp;base64,",
    "data:image/gif;base64,"};

// The SVG 1.1 document type as `prepare_imported_svg` normalises it, with the
// system identifier's two schemes.
constexpr std::string_view kSvg11Doctype =
    "svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\"";
constexpr std::string_view kSvg11DoctypeHttps =
    "svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"https://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\"";

constexpr std::string_view kXhtmlNamespace = "http://www.w3.org/1999/xhtml";

// The four characters XML counts as white space. Form feed is not one of them, so
// `check_svg_style` adds it for CSS.
bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_xml_blank(std::string_view text) { return std::all_of(text.begin(), text.end(), is_xml_space); }

bool is_forbidden_element(std::string_view lower_name) {
  return std::find(kForbiddenElements.begin(), kForbiddenElements.end(), lower_name) !=
         kForbiddenElements.end();
}

bool is_accepted_image_data(std::string_view value) {
  // 22 is the length of the shortest prefixes, PNG and GIF; a shorter value can match none.
  if (value.size() < 22) return false;
  return std::any_of(kImageDataPrefixes.begin(), kImageDataPrefixes.end(),
                     [&](std::string_view prefix) { return value.starts_with(prefix); });
}

// Stops at the first refused attribute of one tag. `element` must be the lower-case local name.
// Keys are lower-case local parts too, so `xlink:href` and `HREF` are both treated as `href`, and
// the tests read the normalized value instead of the raw one.
Result<void> check_attributes(std::string_view element, std::string_view tag_body) {
  SvgAttributeReader attributes(tag_body);
  while (true) {
    auto attribute = attributes.next();
    // The result wraps an optional: a failed result is a malformed attribute, an empty optional is
    // the end of the tag.
    if (!attribute) return fail("Invalid SVG attribute");
    if (!*attribute) return base::ok();
    auto value = normalize_svg_attribute_value((*attribute)->raw_value);
    if (!value) return fail("Invalid SVG attribute");
    const std::string key = base::ascii_lowercase(svg_local_part((*attribute)->name));
    // Bound to the XHTML namespace, a prefix would make HTML elements (an img,
    // a meta refresh) that an XML parser builds as such; without a binding it
    // can make none.
    const std::string_view name = (*attribute)->name;
    // The full name is needed here, because the local part of `xmlns:h` is only `h` and does not
    // show a binding.
    if ((name == "xmlns" || name.starts_with("xmlns:")) && *value == kXhtmlNamespace)
      return fail("Executable SVG content is not supported");
    // Refuses every local name that begins with "on", which covers event handlers such as
    // `onclick` without a list of them.
    if (key.size() >= 2 && key.starts_with("on"))
      return fail("Executable SVG attributes are not supported");
    // A style attribute gets the whole style check whatever it holds; other attributes get it only
    // when "url(" occurs in them.
    if (key == "style") {
      TRY(check_svg_style(*value));
      continue;
    }
    // `xml:base` changes the address against which references are resolved, so even a plain `#id`
    // could lead to another document.
    if (key == "base") return fail("Executable SVG attributes are not supported");
    // An empty value or a `#id` fragment passes on any element. Anything else must be accepted
    // image data on an `image` element, so a `use` element with a data URL fails.
    if (key == "href" && !value->empty() && !value->starts_with('#')) {
      if (element != "image" || !is_accepted_image_data(*value))
        return fail("External SVG resources are not supported; embed images first");
    }
    // Presentation attributes can hold references as well: `fill="url(#g)"` passes, while a `url(`
    // that leads anywhere but to a `#` fails.
    if (base::ascii_lowercase(*value).find("url(") != std::string::npos) TRY(check_svg_style(*value));
  }
}

// The normalised document type text: apostrophes as quotation marks, each run
// of white space one space, none at the ends.
std::string normalized_doctype(std::string_view content) {
  std::string out;
  bool in_space = false;
  for (char c : content) {
    if (is_xml_space(c)) {
      in_space = true;
      continue;
    }
    // A run of white space is only remembered until the next other character, so runs at either
    // end write nothing. For example, "  svg   PUBLIC 'x' " becomes `svg PUBLIC "x"`.
    if (in_space && !out.empty()) out += ' ';
    in_space = false;
    out += c == '\'' ? '"' : c;
  }
  return out;
}

// Writes the document again, each "image" start or empty-element tag rebuilt
// with `replace` deciding the value of each "href" attribute: it returns the
// new value, nullopt to keep the old one, or an error.
template <class Replace>
Result<std::string> rewrite_images(std::string_view svg, Replace&& replace) {
  std::string out;
  out.reserve(svg.size());
  SvgReader reader(svg);
  while (true) {
    auto event = reader.next();
    if (!event) return fail("Invalid SVG XML");
    if (event->kind == SvgEventKind::end_of_input) break;
    const bool tag = event->kind == SvgEventKind::start || event->kind == SvgEventKind::empty;
    // Everything except image tags is copied as raw text, unchanged. The name match is exact in
    // case, as XML names are: `svg:image` is rebuilt, `Image` is copied.
    if (!tag || svg_local_part(event->name) != "image") {
      out += event->raw;
      continue;
    }
    out += '<';
    out += event->name;
    SvgAttributeReader attributes(event->body);
    while (true) {
      auto attribute = attributes.next();
      if (!attribute) return fail("Invalid SVG image attribute");
      if (!*attribute) break;
      auto value = normalize_svg_attribute_value((*attribute)->raw_value);
      if (!value) return fail("Invalid SVG image attribute");
      if (svg_local_part((*attribute)->name) == "href") {
        Result<std::optional<std::string>> replaced = replace(*value);
        if (!replaced) return std::unexpected(std::move(replaced).error());
        if (*replaced) *value = std::move(**replaced);
      }
      out += ' ';
      out += (*attribute)->name;
      out += '=';
      append_svg_attribute_value(out, *value);
    }
    out += event->kind == SvgEventKind::empty ? "/>" : ">";
  }
  // Hiding and restoring do not run `sanitize_svg` themselves, so the encoding is checked here.
  if (!base::is_valid_utf8(out)) return fail("Invalid SVG encoding");
  return out;
}

}  // namespace

Result<std::string> extract_reply_svg(std::string_view reply) {
  const std::size_t start = reply.find("<svg");
  if (start == std::string_view::npos) return fail("The model did not return an SVG");
  std::size_t end = 0;
  const std::size_t close = reply.rfind("</svg>");
  if (close != std::string_view::npos) {
    // Taking the last closing tag keeps nested svg elements whole; 6 is the length of "</svg>". In
    // "Here, <svg></svg> bye" the start is 6, the closing tag is at 11 and the end is 17, which
    // drops the words on both sides.
    end = close + 6;
  } else {
    // Without a closing tag, only an empty-element root such as `<svg width="5"/>` that ends the
    // trimmed reply is taken. The pointer difference relies on the trimmed text being a view into
    // `reply`.
    const std::string_view whole = base::trim_unicode(reply);
    const std::size_t whole_end = static_cast<std::size_t>(whole.data() - reply.data()) + whole.size();
    if (whole_end <= start || whole_end - start <= 1 ||
        !reply.substr(start, whole_end - start).ends_with("/>"))
      return fail("The model returned an incomplete SVG");
    end = whole_end;
  }
  // A last "</svg>" that ends before the first "<svg" leaves no SVG.
  if (end <= start) return fail("The model returned an incomplete SVG");
  const std::string_view svg = base::trim_unicode(reply.substr(start, end - start));
  TRY(sanitize_svg(svg));
  return std::string(svg);
}

Result<void> sanitize_svg(std::string_view svg) {
  if (svg.size() > kMaxSvgBytes || base::is_blank(svg)) return fail("Invalid or oversized SVG");
  // The reader passes bytes that are not UTF-8 on to its callers.
  if (!base::is_valid_utf8(svg)) return fail("Invalid SVG XML");
  SvgReader reader(svg);
  // `depth` counts the open elements, so 0 means outside the root. `style_depth` is the depth just
  // inside the open style element and has meaning only while `in_style` is true.
  std::size_t depth = 0;
  bool root = false;
  bool in_style = false;
  std::size_t style_depth = 0;
  std::string style;
  while (true) {
    auto event = reader.next();
    if (!event) return fail("Invalid SVG XML");
    switch (event->kind) {
      case SvgEventKind::start:
      case SvgEventKind::empty: {
        const std::string name = base::ascii_lowercase(svg_local_part(event->name));
        // `root` stays true after the root closes, so a second `<svg/>` at this level is refused
        // as well.
        if (depth == 0) {
          if (name != "svg" || root) return fail("Expected one SVG root");
          root = true;
        }
        if (is_forbidden_element(name)) return fail("Executable SVG content is not supported");
        TRY(check_attributes(name, event->body));
        // A style sheet is the text of its style element alone: text that an
        // element inside it splits or nests would reach the browser in pieces
        // this check never sees whole.
        if (in_style) return fail("Invalid SVG style");
        // An empty element has no content to enter, so it leaves `depth` alone, and `<style/>`
        // opens no style sheet.
        if (event->kind == SvgEventKind::start) {
          ++depth;
          if (name == "style") {
            style.clear();
            style_depth = depth;
            in_style = true;
          }
        }
        break;
      }
      case SvgEventKind::end:
        // The sheet is checked once, whole, because a word may be split between text and CDATA,
        // such as "@im" and "port". This must come before `--depth`, while `depth` still equals
        // the value stored at the start tag.
        if (in_style && depth == style_depth) {
          TRY(check_svg_style(style));
          in_style = false;
        }
        // `depth` is unsigned and would wrap to a huge value if lowered from 0.
        if (depth == 0) return fail("Invalid SVG nesting");
        --depth;
        break;
      case SvgEventKind::text:
        if (in_style) style += event->body;
        // Only XML's white space: anything else outside the root is not XML.
        if (depth == 0 && !is_xml_blank(event->body)) return fail("Text outside SVG root");
        break;
      case SvgEventKind::cdata:
        if (in_style) style += event->body;
        break;
      case SvgEventKind::reference:
        // A reference is not added to `style`, so the check would miss its character:
        // `&#64;import` would be gathered as "import" without the "@".
        if (in_style) return fail("Encoded SVG styles are not supported");
        break;
      case SvgEventKind::comment:
      case SvgEventKind::declaration:
        break;
      case SvgEventKind::processing_instruction:
      case SvgEventKind::doctype:
        // A processing instruction can name an outside style sheet, and a document type can
        // declare entities. `prepare_imported_svg` has already dropped an accepted SVG 1.1
        // document type before it calls this check.
        return fail("SVG declarations and external entities are not supported");
      case SvgEventKind::end_of_input:
        if (root && depth == 0) return base::ok();
        return fail("SVG root is missing or incomplete");
    }
  }
}

Result<void> check_svg_style(std::string_view style) {
  const std::string lower = base::ascii_lowercase(style);
  // image-set() takes a bare string as an address, so it reaches outside the
  // document without any "url(".
  for (std::string_view word : {"@import", "javascript:", "expression(", "\\"}) {
    // The backslash is refused outright because a CSS escape can spell a word this search would
    // not find: `\75rl(` means `url(`.
    if (lower.find(word) != std::string::npos)
      return fail("External or executable SVG styles are not supported");
  }
  if (lower.find("image-set(") != std::string::npos) return fail("External SVG styles are not supported");
  std::size_t pos = 0;
  while ((pos = lower.find("url(", pos)) != std::string::npos) {
    // Each "url(" must lead to a "#" after optional white space and quotation marks. In
    // "fill:url(#g)" `pos` is 5, `reference` is 9 and `close` is 11, so the search goes on from
    // 12.
    std::size_t reference = pos + 4;
    while (reference < lower.size() && (is_xml_space(lower[reference]) || lower[reference] == '\f'))
      ++reference;
    while (reference < lower.size() && (lower[reference] == '\'' || lower[reference] == '"'))
      ++reference;
    if (reference >= lower.size() || lower[reference] != '#')
      return fail("External SVG styles are not supported");
    const std::size_t close = lower.find(')', pos + 4);
    if (close == std::string::npos) return fail("Invalid SVG style");
    pos = close + 1;
  }
  return base::ok();
}

Result<std::string> prepare_imported_svg(std::string_view file_text) {
  std::string out;
  out.reserve(file_text.size());
  SvgReader reader(file_text);
  while (true) {
    auto event = reader.next();
    if (!event) return fail("SVG 文件内容无效");
    if (event->kind == SvgEventKind::end_of_input) break;
    if (event->kind == SvgEventKind::doctype) {
      const std::string doctype = normalized_doctype(event->body);
      // The whole normalized text must match, so a document type with anything added, such as its
      // own entity declarations, is refused.
      if (doctype != kSvg11Doctype && doctype != kSvg11DoctypeHttps)
        return fail("SVG 包含不支持的声明或外部实体");
      continue;
    }
    out += event->raw;
  }
  // Tested before `sanitize_svg`, which would report the same bytes as invalid XML instead of a
  // wrong encoding.
  if (!base::is_valid_utf8(out)) return fail("SVG 文件编码无效");
  TRY(sanitize_svg(out));
  return out;
}

Result<HiddenSvgImages> hide_svg_images(std::string_view svg) {
  HiddenSvgImages hidden;
  auto written = rewrite_images(svg, [&](const std::string& value) -> Result<std::optional<std::string>> {
    // "data:image/" has 11 characters, so a value of 10 or fewer cannot match. Any image type is
    // hidden here, not just the four that `check_attributes` accepts.
    if (value.size() <= 10 || !value.starts_with("data:image/")) return std::optional<std::string>{};
    // The reference begins with "#", so `check_attributes` takes it for a fragment when a model's
    // reply is sanitized before its images are restored. Equal images each get their own
    // reference.
    HiddenImage image{std::string(kHiddenImagePrefix) + base::new_uuid_text(), value};
    std::string reference = image.reference;
    hidden.images.push_back(std::move(image));
    return std::optional<std::string>{std::move(reference)};
  });
  if (!written) return std::unexpected(std::move(written).error());
  hidden.svg = std::move(*written);
  return hidden;
}

Result<std::string> restore_svg_images(std::string_view svg, const std::vector<HiddenImage>& images) {
  return rewrite_images(svg, [&](const std::string& value) -> Result<std::optional<std::string>> {
    if (value.size() < kHiddenImagePrefix.size() || !value.starts_with(kHiddenImagePrefix))
      return std::optional<std::string>{};
    auto found = std::find_if(images.begin(), images.end(),
                              [&](const HiddenImage& image) { return image.reference == value; });
    // The whole reference must match, so one changed digit fails the edit. A reference used twice
    // gets its image both times, and one the model left out raises no error here.
    if (found == images.end())
      return fail("The model changed an original image reference; your current figure is unchanged");
    return std::optional<std::string>{found->value};
  });
}

}  // namespace zelqa::figures
