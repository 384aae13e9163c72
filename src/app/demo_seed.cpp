/*
 * Converts demo projects to ordered JSON and answers the seed list, which is empty.
 */
#include "app/demo_seed.h"

namespace zelqa::app {

nlohmann::ordered_json demo_project_to_json(const DemoProject& project) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = project.id;
  json["title"] = project.title;
  json["path"] = project.path;
  json["registered"] = project.registered;
  return json;
}

// nlohmann::json finds this by argument-dependent lookup, also for the elements of a vector.
void to_json(nlohmann::ordered_json& json, const DemoProject& project) { json = demo_project_to_json(project); }

std::vector<DemoProject> demos_seed() { return {}; }

}  // namespace zelqa::app
