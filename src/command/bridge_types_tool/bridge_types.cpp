// zelqa_bridge_types --write FILE | --check FILE
// Writes the front end's typed bridge, or checks that FILE holds exactly
// what the declarations give (exit 1 and a note saying how to regenerate).
#include <cstdio>
#include <string>
#include <string_view>

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "command/command_shapes.h"

namespace {

// The first line where the two texts part, counted from 1.
std::size_t first_differing_line(std::string_view a, std::string_view b) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) {
    if (a[i] == '\n') ++line;
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 ||
      (std::string_view(argv[1]) != "--write" && std::string_view(argv[1]) != "--check")) {
    std::fprintf(stderr, "usage: zelqa_bridge_types --write FILE | --check FILE\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const std::string path = argv[2];
  const std::string text = zelqa::command::typescript_bridge();
  const auto current = zelqa::base::read_whole_file(path);
  if (mode == "--write") {
    if (current && *current == text) return 0;
    if (auto written = zelqa::base::write_file_atomically(path, text); !written) {
      std::fprintf(stderr, "zelqa_bridge_types: %s\n", written.error().message.c_str());
      return 1;
    }
    return 0;
  }
  if (current && *current == text) return 0;
  if (!current) {
    std::fprintf(stderr, "%s cannot be read.\n", path.c_str());
  } else {
    std::fprintf(stderr, "%s differs from the command declarations from line %zu on.\n",
                 path.c_str(), first_differing_line(*current, text));
  }
  std::fprintf(
      stderr,
      "Regenerate it with `cmake --build build --target update_bridge_types` and commit it.\n");
  return 1;
}
