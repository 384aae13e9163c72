// The execution archive program: a Python text that durable executions write
// into each execution folder on the server and that the workflow runner
// carries as one of its modules. Nothing here runs it.
#pragma once

#include <string_view>

namespace zelqa::remote::execution {

// The name the program has in an execution folder.
inline constexpr std::string_view kExecutionArchiveName = "archive.py";
// The name of the workflow runner's module that holds the same text.
inline constexpr std::string_view kExecutionArchiveModule = "analysis_archive";

// The program's text, byte for byte as it ships.
std::string_view execution_archive_program();

}  // namespace zelqa::remote::execution
