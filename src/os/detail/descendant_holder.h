// The holder: a small program of its own ("zelqa-holder", beside the
// executable once installed, else in the build tree) between this process and
// a child program, for children whose whole tree must end with them. It marks
// itself a child subreaper, so everything the program starts stays below it
// even when the intermediate processes end or move to a session of their own.
// When the program ends, the holder kills what is left below it and ends with
// the program's own status; when this process dies (also by SIGKILL, which
// leaves no chance to clean up here), the holder is told by its parent-death
// signal and kills the whole tree before it goes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zelqa::os::detail {

// Sent to a holder, it kills the whole tree below it and then itself. The
// program's own signals (SIGTERM, SIGINT, SIGQUIT) are passed on instead.
inline constexpr int kHolderEndTree = SIGUSR2;

// The holder program's command line: the starter's process id, the error
// pipe's descriptor (which the holder receives open), the number of paths to
// try for the program, those paths, then the program's argument vector.
std::vector<std::string> holder_command(const std::string& holder, pid_t parent, int error_pipe,
                                        const std::vector<std::string>& candidates,
                                        const std::vector<std::string>& argv);

struct HolderCommand {
  pid_t parent = 0;
  int error_pipe = -1;
  std::vector<const char*> candidates;
  char** argv = nullptr;  // ends with the null pointer that ends main's argv
};

// The holder's command line as main received it, or nullopt when it is not
// one that `holder_command` makes.
std::optional<HolderCommand> parse_holder_command(int argc, char** argv);

// The holder's life: it marks itself a subreaper, starts the program (vfork
// and execve of each candidate, with `envp`), then waits for the program's
// end, its parent's death or a request to end the tree. Never returns.
[[noreturn]] void run_holder(const HolderCommand& command, char* const* envp) noexcept;

}  // namespace zelqa::os::detail
