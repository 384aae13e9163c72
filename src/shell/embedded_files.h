// The front-end files built into the GTK module, Brotli-compressed. The
// definitions are generated at build time from frontend/ by the
// zelqa_embed_frontend tool.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zelqa::shell::embedded {

struct File {
  std::string_view path;          // relative, with "/" separators: "index.html"
  std::string_view content_type;  // "text/html; charset=utf-8"
  const unsigned char* data;      // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

std::span<const File> files();

}  // namespace zelqa::shell::embedded
