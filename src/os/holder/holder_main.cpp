// "zelqa-holder": the holder of a child whose whole tree ends with it (see
// os/detail/descendant_holder.h). Started only by `os::spawn`, with the
// command line that `holder_command` makes; it leads the child's process
// group, and its standard streams and working folder are the program's.
#include <unistd.h>

#include "os/detail/descendant_holder.h"

int main(int argc, char** argv) {
  const auto command = zelqa::os::detail::parse_holder_command(argc, argv);
  if (!command) return 127;
  zelqa::os::detail::run_holder(*command, environ);
}
