// Reads the TypeScript notation of the page types (records/page_types.h,
// command/command_shapes.h) far enough to hold a JSON value to it: unions,
// arrays, `Record<string, T>`, `Partial<T>`, literals, primitives and the
// names of page types. Objects must list their members in declared order.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records/page_types.h"

namespace zelqa::testing {

// Strips spaces only. The result is a view into the caller's text, so that text must outlive it,
// as with the views the helpers below hand out.
inline std::string_view trim_type(std::string_view type) {
  while (!type.empty() && type.front() == ' ') type.remove_prefix(1);
  while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
  return type;
}

// The alternatives of a union, split at the '|' outside any brackets.
inline std::vector<std::string_view> type_alternatives(std::string_view type) {
  // For "(A | B)[] | null" the first '|' is at depth 1 and stays, so the pieces are "(A | B)[]"
  // and "null". The last piece is added after the loop, so a type without '|' comes back whole.
  std::vector<std::string_view> out;
  int depth = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (c == '|' && depth == 0) {
      out.push_back(trim_type(type.substr(from, i - from)));
      from = i + 1;
    }
  }
  out.push_back(trim_type(type.substr(from)));
  return out;
}

// A leading quote marks a string literal such as 'ok', which names no page type.
inline bool is_builtin_type(std::string_view type) {
  static constexpr std::string_view kBuiltins[] = {"string",  "number", "boolean", "null",
                                                   "unknown", "true",   "false"};
  return std::ranges::find(kBuiltins, type) != std::end(kBuiltins) ||
         (type.size() >= 2 && type.front() == '\'');
}

// What a generic or an array wraps: "T" of "T[]", "Record<string, T>", "Partial<T>".
inline std::string_view inner_type(std::string_view type) {
  // The array suffix is taken off first, so "(A | B)[]" loses its parentheses too and gives "A |
  // B", while "Record<string, T>[]" gives the whole Record.
  if (type.ends_with("[]")) {
    type.remove_suffix(2);
    if (type.starts_with('(')) type = type.substr(1, type.size() - 2);
    return type;
  }
  // Cuts between the first '<' and the last character, which must be the closing '>':
  // "Record<string, T>" gives "string, T", then "T" once the key type and the space are gone. The
  // callers here pass only arrays, Record or Partial, since a plain name has no bracket to cut at.
  const auto open = type.find('<');
  std::string_view inner = type.substr(open + 1, type.size() - open - 2);
  if (type.starts_with("Record<string,")) inner.remove_prefix(std::string_view("string,").size());
  return trim_type(inner);
}

// The names of page types that `type` refers to.
inline std::vector<std::string_view> referenced_type_names(std::string_view type) {
  // Recursion unwraps nested forms: "Record<string, Foo[]> | null" gives "Foo". A name used twice
  // is listed twice.
  std::vector<std::string_view> out;
  for (std::string_view alt : type_alternatives(type)) {
    if (is_builtin_type(alt)) continue;
    if (alt.ends_with("[]") || alt.starts_with("Record<") || alt.starts_with("Partial<")) {
      for (std::string_view name : referenced_type_names(inner_type(alt))) out.push_back(name);
    } else {
      out.push_back(alt);
    }
  }
  return out;
}

// Why `value` is not of `type`, naming the path inside it; empty when it is.
inline std::string page_type_mismatch(const nlohmann::ordered_json& value, std::string_view type,
                                      std::span<const records::PageType> types,
                                      const std::string& path = "$");

namespace detail {

// Walks the value's keys and the declared members side by side with one index that only moves
// forward, which is how the declared order is enforced. With members a, b (optional) and c, the
// keys a, c pass by skipping b, while c, a stop at a, since a required member may not be skipped
// unless `all_optional` is set.
inline std::string object_mismatch(const nlohmann::ordered_json& value,
                                   const records::PageType& shape,
                                   std::span<const records::PageType> types,
                                   const std::string& path, bool all_optional) {
  if (!value.is_object()) return path + ": not an object for " + std::string(shape.name);
  std::size_t member = 0;
  for (const auto& [key, item] : value.items()) {
    while (member < shape.members.size() && shape.members[member].key != key &&
           (shape.members[member].optional || all_optional)) {
      ++member;
    }
    if (member == shape.members.size() || shape.members[member].key != key) {
      return path + "." + key + ": not a member of " + std::string(shape.name) + " at this place";
    }
    const std::string why =
        page_type_mismatch(item, shape.members[member].type, types, path + "." + key);
    if (!why.empty()) return why;
    ++member;
  }
  // Members after the last key must be optional, or the first required one is reported as missing.
  for (; member < shape.members.size(); ++member) {
    if (!shape.members[member].optional && !all_optional) {
      return path + "." + std::string(shape.members[member].key) + ": missing";
    }
  }
  return "";
}

inline std::string alternative_mismatch(const nlohmann::ordered_json& value, std::string_view alt,
                                        std::span<const records::PageType> types,
                                        const std::string& path) {
  const auto fail = [&] { return path + ": " + value.dump() + " is not " + std::string(alt); };
  if (alt == "unknown") return "";
  if (alt == "string") return value.is_string() ? "" : fail();
  if (alt == "number") return value.is_number() ? "" : fail();
  if (alt == "boolean") return value.is_boolean() ? "" : fail();
  if (alt == "null") return value.is_null() ? "" : fail();
  if (alt == "true" || alt == "false")
    return value.is_boolean() && value.get<bool>() == (alt == "true") ? "" : fail();
  if (alt.starts_with('\'')) {
    return value.is_string() && value.get<std::string>() == alt.substr(1, alt.size() - 2) ? ""
                                                                                          : fail();
  }
  if (alt.ends_with("[]")) {
    if (!value.is_array()) return fail();
    for (std::size_t i = 0; i < value.size(); ++i) {
      std::string why = page_type_mismatch(value[i], inner_type(alt), types,
                                           path + "[" + std::to_string(i) + "]");
      if (!why.empty()) return why;
    }
    return "";
  }
  if (alt.starts_with("Record<string,")) {
    if (!value.is_object()) return fail();
    for (const auto& [key, item] : value.items()) {
      std::string why = page_type_mismatch(item, inner_type(alt), types, path + "." + key);
      if (!why.empty()) return why;
    }
    return "";
  }
  // What is left is a page type's name, bare or inside Partial, looked up in `types`; an unknown
  // name is reported as a mismatch.
  const bool partial = alt.starts_with("Partial<");
  const std::string_view name = partial ? inner_type(alt) : alt;
  const auto shape = std::ranges::find(types, name, &records::PageType::name);
  if (shape == types.end()) return path + ": no page type named " + std::string(name);
  // A page type without members stands for its alias text, which may itself be a union and so goes
  // back through the full check.
  if (shape->members.empty()) return page_type_mismatch(value, shape->alias, types, path);
  return object_mismatch(value, *shape, types, path, partial);
}

}  // namespace detail

// The first alternative that fits wins; otherwise the reasons are joined, so 5 against "string |
// null" gives "$: 5 is not string; $: 5 is not null".
inline std::string page_type_mismatch(const nlohmann::ordered_json& value, std::string_view type,
                                      std::span<const records::PageType> types,
                                      const std::string& path) {
  std::string reasons;
  for (std::string_view alt : type_alternatives(type)) {
    std::string why = detail::alternative_mismatch(value, alt, types, path);
    if (why.empty()) return "";
    reasons += (reasons.empty() ? "" : "; ") + why;
  }
  return reasons;
}

}  // namespace zelqa::testing
