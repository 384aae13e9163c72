/*
 * Picks fields out of JSON replies whose shape is not guaranteed. A lookup goes through member,
 * which gives a pointer or null, and text_member narrows that to a string, so a missing key and a
 * wrong type end up as the same empty result. The filters and searches build on these two and keep
 * no state between calls. Comparing whole values works differently: json_same_value walks both
 * sides itself and leaves the scalars to same_scalar.
 */
#include "app/json_getters.h"

#include <algorithm>
#include <utility>

#include "app/path_text.h"
#include "base/json_fields.h"
#include "base/uuid.h"

namespace zelqa::app {
namespace {

using Json = nlohmann::json;

// The member `key` of `value` when `value` is an object that has it.
const Json* member(const Json& value, std::string_view key) {
  return base::FieldReader::members_of(value).find(key);
}

std::optional<std::string> text_member(const Json& value, std::string_view key) {
  const Json* found = member(value, key);
  return found != nullptr ? json_text(*found) : std::nullopt;
}

bool is_workflow_node(const Json& workflow, const std::string& id) {
  for (const char* list : {"nodes", "extraNodes"}) {
    const Json* nodes = member(workflow, list);
    if (nodes == nullptr || !nodes->is_array()) continue;
    // The is_string test must come first, because get_ref throws on a value of another type. The
    // text is compared in place, without a copy per node.
    const bool found = std::ranges::any_of(
        *nodes, [&](const Json& node) { return node.is_string() && node.get_ref<const std::string&>() == id; });
    if (found) return true;
  }
  return false;
}

bool same_scalar(const Json& a, const Json& b) {
  if (a.is_number_float() != b.is_number_float()) return false;
  // Must come before the type comparison: nlohmann::json stores integers as signed or unsigned, so
  // a parsed 5 and a 5 set from an int have different type() values yet are the same number.
  if (a.is_number() && b.is_number()) return a == b;  // both integers, or both floats
  return a.type() == b.type() && a == b;
}

}  // namespace

std::optional<std::string> json_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::string> json_svg_field(const Json* value) {
  return value != nullptr ? text_member(*value, "svg") : std::nullopt;
}

std::optional<std::string> json_execution_id(std::optional<std::string> earlier, const Json* reply) {
  if (earlier) return earlier;
  return reply != nullptr ? text_member(*reply, "executionId") : std::nullopt;
}

std::optional<std::string> json_plan_id(std::optional<std::string> earlier, const Json& object) {
  if (earlier) return earlier;
  const Json* plan = member(object, "plan");
  return plan != nullptr ? text_member(*plan, "id") : std::nullopt;
}

std::string id_or_new_uuid(std::optional<std::string_view> id) {
  if (id) return std::string(*id);
  return base::new_uuid_text();
}

std::optional<Json> drop_completed_response(std::optional<Json> value) {
  if (!value) return std::nullopt;
  const Json* completed = member(*value, "completedResponse");
  // The is_boolean test guards get<bool>, which throws on other types; the text "true" or the
  // number 1 therefore leaves the value in place.
  if (completed != nullptr && completed->is_boolean() && completed->get<bool>()) return std::nullopt;
  return value;
}

std::optional<std::size_t> count_active_states(const Json* array) {
  if (array == nullptr || !array->is_array()) return std::nullopt;
  return static_cast<std::size_t>(std::ranges::count_if(*array, [](const Json& entry) {
    const auto state = text_member(entry, "state");
    // An empty optional is unequal to any text, so entries without a state text are not counted.
    // An array without matches gives 0, not an absent count.
    return state == "queued" || state == "running";
  }));
}

bool recent_update_filter(const Json* object, std::int64_t now_seconds) {
  if (object == nullptr || text_member(*object, "state") != "running") return false;
  const Json* updated = member(*object, "updated");
  const double since = updated != nullptr && updated->is_number() ? updated->get<double>() : 0.0;
  // With now_seconds 1000, an update at 911 gives 89 and passes, while one at 910 gives exactly 90
  // and fails. A time in the future gives a negative difference and passes too.
  return static_cast<double>(now_seconds) - since < 90.0;
}

bool json_same_value(const Json& a, const Json& b) {
  // Walks both values side by side without recursion, so that depth is no risk.
  std::vector<std::pair<const Json*, const Json*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (x->is_object() || y->is_object() || x->is_array() || y->is_array()) {
      // Equal sizes plus every key of x found in y means the same set of keys, since keys within
      // an object are unique. Key order plays no part, while array elements are paired by index.
      if (x->type() != y->type() || x->size() != y->size()) return false;
      if (x->is_object()) {
        for (auto it = x->begin(); it != x->end(); ++it) {
          const auto other = y->find(it.key());
          if (other == y->end()) return false;
          pending.emplace_back(&*it, &*other);
        }
      } else {
        for (std::size_t i = 0; i < x->size(); ++i) pending.emplace_back(&(*x)[i], &(*y)[i]);
      }
    } else if (!same_scalar(*x, *y)) {
      return false;
    }
  }
  return true;
}

std::optional<Json> find_by_id(const Json::array_t& entries, const Json& object) {
  const Json* wanted = member(object, "workflow");
  for (const Json& entry : entries) {
    const Json* id = member(entry, "id");
    // When either side is missing, the pointer comparison holds only if both are null, so an entry
    // without an id matches an object without a workflow.
    const bool equal = (id == nullptr || wanted == nullptr) ? id == wanted : json_same_value(*id, *wanted);
    if (equal) return entry;
  }
  return std::nullopt;
}

bool ids_in_workflow_nodes(const Json::array_t& ids, const Json& workflow) {
  return std::ranges::all_of(ids, [&](const Json& id) {
    return id.is_string() && is_workflow_node(workflow, id.get_ref<const std::string&>());
  });
}

bool entries_in_workflow_nodes(const Json::object_t& entries, const Json& workflow) {
  return std::ranges::all_of(entries, [&](const auto& entry) {
    return is_workflow_node(workflow, entry.first) && entry.second.is_object();
  });
}

bool sources_all_present(const std::vector<std::string>& names, const Json& object) {
  const Json* sources = member(object, "sources");
  // With no names this is true even when sources is missing; with at least one name, a missing
  // sources fails at the first.
  return std::ranges::all_of(names, [&](const std::string& name) {
    const Json* source = sources != nullptr ? member(*sources, name) : nullptr;
    return source != nullptr && !source->is_null();
  });
}

std::strong_ordering compare_by_name(const Json& a, const Json& b) {
  const std::string name_a = text_member(a, "name").value_or("");
  const std::string name_b = text_member(b, "name").value_or("");
  // std::string compares as unsigned bytes (char_traits<char>::compare).
  return name_a <=> name_b;
}

void collect_item_paths(const Json::array_t& entries, std::set<std::string>& paths) {
  for (const Json& entry : entries) {
    // Normalising before the insert lets the set merge spellings of one path: "a\b\" and "a/b"
    // both become "a/b".
    if (const auto path = text_member(entry, "path")) paths.insert(to_forward_slashes(*path));
  }
}

bool team_tier_available(const Json& tiers, std::string_view product_id) {
  if (!tiers.is_array()) return false;
  return std::ranges::any_of(tiers, [&](const Json& tier) {
    if (text_member(tier, "id") != product_id || text_member(tier, "kind") != "team") return false;
    const Json* apply_only = member(tier, "apply_only");
    return !(apply_only != nullptr && apply_only->is_boolean() && apply_only->get<bool>());
  });
}

}  // namespace zelqa::app
