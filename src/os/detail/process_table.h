// A snapshot of every process this user can see, read from /proc.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

namespace zelqa::os::detail {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  char state = '?';  // 'Z' for a zombie
};

std::vector<ProcessEntry> process_table();
std::optional<ProcessEntry> process_entry(pid_t pid);

}  // namespace zelqa::os::detail
