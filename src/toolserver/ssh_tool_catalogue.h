// The tools that the SSH tool server offers the agent, with the descriptions
// its model reads and the schemas of their arguments.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace zelqa::toolserver {

// {"tools": [...]}: the 35 tools in their fixed order, each with "name",
// "description" and "inputSchema". The server never checks a call against
// the schemas; each tool's handler checks what it reads.
nlohmann::json ssh_tool_catalogue();

// The catalogue as compact JSON text, written once per process.
const std::shared_ptr<const std::string>& ssh_tool_catalogue_text();

}  // namespace zelqa::toolserver
