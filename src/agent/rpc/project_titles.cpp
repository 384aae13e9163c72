/*
 * Keeps a JSON object of titles in one file, which is read or written whole on each call. The
 * public methods take the mutex and leave the work to the two `_locked` helpers, which expect it
 * to be held. Nothing is cached between calls, so a load shows what is on disk at that moment.
 */
#include "agent/rpc/project_titles.h"

#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/json_strict.h"
#include "base/read_file.h"

namespace zelqa::agent::rpc {
std::filesystem::path project_titles_path_in(const std::filesystem::path& dsh_home) {
  return dsh_home / "storages" / kProjectTitlesFileName;
}

ProjectTitlesFile::ProjectTitlesFile(std::filesystem::path path) : path_(std::move(path)) {}

nlohmann::json ProjectTitlesFile::load() const {
  std::lock_guard lock(mutex_);
  return load_locked();
}

void ProjectTitlesFile::save(const nlohmann::json& titles) const {
  std::lock_guard lock(mutex_);
  save_locked(titles);
}

void ProjectTitlesFile::update(const std::function<void(nlohmann::json&)>& change) const {
  // The callback runs with the mutex held, and `std::mutex` is not recursive: `change` must not
  // call load, save or update on this same object. If it throws, nothing is written.
  std::lock_guard lock(mutex_);
  nlohmann::json titles = load_locked();
  change(titles);
  save_locked(titles);
}

nlohmann::json ProjectTitlesFile::load_locked() const {
  const auto text = base::read_whole_file(path_);
  if (!text) return nlohmann::json::object();
  auto parsed = base::parse_json_strict(*text);
  if (!parsed || !parsed->is_object()) return nlohmann::json::object();
  return std::move(parsed).value();
}

void ProjectTitlesFile::save_locked(const nlohmann::json& titles) const {
  std::error_code ignored;
  std::filesystem::create_directories(path_.parent_path(), ignored);
  // nlohmann::json keeps object members in a std::map: the dump is in byte
  // order of the names. Text that is not UTF-8 is replaced rather than thrown.
  const std::string text = titles.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  (void)base::write_file_atomically(path_, text);
}

}  // namespace zelqa::agent::rpc
