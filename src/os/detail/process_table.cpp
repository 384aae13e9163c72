#include "os/detail/process_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "os/unique_fd.h"

namespace zelqa::os::detail {
namespace {

// "/proc/<pid>/stat" reads "pid (comm) state ppid pgrp session ..."; the name
// may hold spaces and parentheses, so parsing starts after the last ')'.
std::optional<ProcessEntry> parse_stat(pid_t pid, const std::string& text) {
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  int parent = 0;
  int group = 0;
  int session = 0;
  char state = '?';
  if (std::sscanf(text.c_str() + close + 2, "%c %d %d %d", &state, &parent, &group, &session) !=
      4) {
    return std::nullopt;
  }
  entry.state = state;
  entry.parent = parent;
  entry.group = group;
  entry.session = session;
  return entry;
}

}  // namespace

std::optional<ProcessEntry> process_entry(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  return parse_stat(pid, std::string(buffer, static_cast<std::size_t>(n)));
}

std::vector<ProcessEntry> process_table() {
  std::vector<ProcessEntry> entries;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return entries;
  while (const dirent* item = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || pid <= 0) continue;
    // A process that ended between the listing and the read is simply absent.
    if (auto entry = process_entry(static_cast<pid_t>(pid))) entries.push_back(*entry);
  }
  ::closedir(dir);
  return entries;
}

}  // namespace zelqa::os::detail
