// `demos_seed`: the command that would seed demo projects. This program ships
// none, so it answers an empty list and changes nothing (the `demosSeeded`
// setting included).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelqa::app {

struct DemoProject {
  std::string id;
  std::string title;
  std::string path;
  bool registered = false;
};

// Keys in declaration order: id, title, path, registered.
nlohmann::ordered_json demo_project_to_json(const DemoProject& project);
void to_json(nlohmann::ordered_json& json, const DemoProject& project);

// Always empty; touches no file.
std::vector<DemoProject> demos_seed();

}  // namespace zelqa::app
