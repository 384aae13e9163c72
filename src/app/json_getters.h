// Getters and filters over JSON replies of the agent, the workflow runner and
// the hub. A key that is missing or holds a value of another type counts as
// absent; an optional argument is passed as a pointer (null = absent).
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelqa::app {

// The value's text when it is a JSON string.
std::optional<std::string> json_text(const nlohmann::json& value);

// The "svg" text of an object.
std::optional<std::string> json_svg_field(const nlohmann::json* value);

// The id found earlier, else the reply's "executionId" text.
std::optional<std::string> json_execution_id(std::optional<std::string> earlier, const nlohmann::json* reply);

// The id found earlier, else the text at "plan" then "id".
std::optional<std::string> json_plan_id(std::optional<std::string> earlier, const nlohmann::json& object);

// The id, or a new random version-4 UUID in hyphenated lower-case form.
std::string id_or_new_uuid(std::optional<std::string_view> id);

// Absent for an absent value or an object whose "completedResponse" is true;
// otherwise the value unchanged.
std::optional<nlohmann::json> drop_completed_response(std::optional<nlohmann::json> value);

// The number of entries that are objects whose "state" is "queued" or
// "running"; absent when `array` is absent or no array.
std::optional<std::size_t> count_active_states(const nlohmann::json* array);

// True when the object's "state" is "running" and `now_seconds` minus its
// "updated" number (0 when missing) is below 90.
bool recent_update_filter(const nlohmann::json* object, std::int64_t now_seconds);

// True when the two values have the same JSON type and value all the way down:
// unlike nlohmann::json's ==, the integer 1 and the number 1.0 differ.
bool json_same_value(const nlohmann::json& a, const nlohmann::json& b);

// The first entry whose "id" equals the object's "workflow" value (see
// json_same_value; two absent values are equal).
std::optional<nlohmann::json> find_by_id(const nlohmann::json::array_t& entries, const nlohmann::json& object);

// True when every entry is a text found in the workflow's "nodes" or
// "extraNodes" array.
bool ids_in_workflow_nodes(const nlohmann::json::array_t& ids, const nlohmann::json& workflow);

// True when every key is found as by ids_in_workflow_nodes and every value is
// an object.
bool entries_in_workflow_nodes(const nlohmann::json::object_t& entries, const nlohmann::json& workflow);

// False as soon as the object's "sources" holds no value (or null) under one of
// the names.
bool sources_all_present(const std::vector<std::string>& names, const nlohmann::json& object);

// The order of two objects by their "name" texts, byte by byte, shorter first
// on a common prefix; a missing name counts as the empty text.
std::strong_ordering compare_by_name(const nlohmann::json& a, const nlohmann::json& b);

// Adds the "path" text of every object entry, normalised by to_forward_slashes.
void collect_item_paths(const nlohmann::json::array_t& entries, std::set<std::string>& paths);

// True when some element is an object whose "id" is `product_id`, whose
// "kind" is "team" and whose "apply_only" is not the boolean true.
bool team_tier_available(const nlohmann::json& tiers, std::string_view product_id);

}  // namespace zelqa::app
