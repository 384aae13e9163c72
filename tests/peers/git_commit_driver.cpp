// Takes one snapshot of a project with the real snapshot code, for the test
// that kills this program while git is still at work.
//
//   git_commit_driver <project folder> <message>
//
// Exits 0 when the snapshot was taken, 1 with git's text when it failed.
#include <unistd.h>

#include <chrono>
#include <string>

#include "app/git_commands.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  zelqa::app::GitOptions options;
  // Long enough that only the kill ends a hung snapshot.
  options.change_time_limit = std::chrono::minutes(10);
  const auto result = zelqa::app::git_commit(argv[1], argv[2], options);
  if (result) return 0;
  const std::string text = result.error().message + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
  return 1;
}
