// Saves one of the program's durable files in a loop with the real save code,
// alternating two versions, until it is killed; the kill test stops it with
// SIGKILL at a random moment.
//
//   durable_save_driver <file index> <account root> <saves>
//
// After its first save it writes "r" to standard output, so the killer knows
// the loop runs. It ends by itself after <saves> saves.
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "peers/durable_saves.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const auto& files = zelqa::testing::durable_files();
  const std::size_t index = std::strtoul(argv[1], nullptr, 10);
  if (index >= files.size()) return 2;
  const std::filesystem::path root = argv[2];
  const long saves = std::strtol(argv[3], nullptr, 10);
  for (long i = 0; i < saves; ++i) {
    zelqa::testing::durable_save(files[index].first, root, static_cast<int>(i % 2));
    if (i == 0) (void)!::write(STDOUT_FILENO, "r", 1);
  }
  return 0;
}
