// The project-titles file: "kavrel-project-titles.json" in the "storages"
// folder of the agent home, one JSON object from project folder path (as
// given when the project was added) to its title. The application writes
// titles as strings and keeps any other value it reads unchanged.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>

#include <nlohmann/json.hpp>

namespace zelqa::agent::rpc {

inline constexpr std::string_view kProjectTitlesFileName = "kavrel-project-titles.json";

// The titles file of an agent home: <dsh home>/storages/kavrel-project-titles.json.
std::filesystem::path project_titles_path_in(const std::filesystem::path& dsh_home);

// One titles file. Loads, saves and updates of one object are serialised, and
// a save replaces the file atomically, so a reader never sees half a file.
// The desktop makes one per account session and hands it to every user of
// the file, so that their updates are serialised too.
class ProjectTitlesFile {
 public:
  explicit ProjectTitlesFile(std::filesystem::path path);

  // The titles; an empty object when the file is missing, unreadable, not
  // UTF-8, not JSON, not an object or followed by more text. Never fails.
  nlohmann::json load() const;

  // Writes the object compact with its members in byte order, creating the
  // folder first. Failures are not reported: the titles are a convenience.
  void save(const nlohmann::json& titles) const;

  // Load, change and save under one lock, so that two updates never lose one
  // another's title.
  void update(const std::function<void(nlohmann::json&)>& change) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  nlohmann::json load_locked() const;
  void save_locked(const nlohmann::json& titles) const;

  std::filesystem::path path_;
  mutable std::mutex mutex_;
};

}  // namespace zelqa::agent::rpc
