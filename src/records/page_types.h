// The records as the page's types: each record's JSON form written as a
// TypeScript interface, members in the order its writer puts them. The front
// end's typed bridge is generated from these and from the command shapes
// (command/command_shapes.h); a test holds every writer here to its type.
//
// Only the bridge generator and the tests use these tables; the program
// itself never links them.
#pragma once

#include <span>
#include <string_view>

namespace zelqa::records {

// One member of an object: its key and its type in TypeScript notation
// ("string", "number | null", "Host[]", "'stopped' | 'running'",
// "Record<string, string>", or the name of another page type).
struct PageMember {
  std::string_view key;
  std::string_view type;
  bool optional = false;  // left out of the object when not set
};

// An interface of members, or, when it has none, an alias of `alias`.
struct PageType {
  std::string_view name;
  std::span<const PageMember> members;
  std::string_view alias;
};

// The records of this module that the page receives or sends, each once.
std::span<const PageType> record_page_types() noexcept;

}  // namespace zelqa::records
