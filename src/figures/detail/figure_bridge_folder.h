// The opened "figure-commands" folder that both sides of the figure bridge
// work in. Every file is reached by its plain name below the open folder, so
// a link put in place of the folder or of a file is never followed, and only
// regular files of this system account count as bridge files.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "os/unique_fd.h"

namespace zelqa::figures::detail {

class FigureBridgeFolder {
 public:
  // The bridge folder inside `account_folder`. Without `create`, nothing when
  // it does not exist; with it, the folder (owner-only) and the account
  // folder's missing parents are made first. A link in the folder's place,
  // or a folder of another account, fails with the system's text.
  static base::Result<std::optional<FigureBridgeFolder>> open(
      const std::filesystem::path& account_folder, bool create);
  // The folder `folder` itself, as the path-based helpers are given it.
  static base::Result<FigureBridgeFolder> open_folder(const std::filesystem::path& folder);

  // The JSON value of the bridge file `name` (the texts of read_figure_request).
  base::Result<nlohmann::json> read(std::string_view name) const;
  // True when `name` is a regular file of this account.
  bool holds(std::string_view name) const;
  // True when anything at all stands at `name`.
  bool has_entry(std::string_view name) const;
  // Writes `value` as the new file `name` (the texts of
  // write_figure_receipt). The answer holds the file's lock until it is
  // dropped, so that a sweep can tell a file whose writer still works on it.
  base::Result<os::UniqueFd> write_locked(std::string_view name, const nlohmann::json& value) const;
  // Renames within the folder, replacing the target; the system's text.
  base::Result<void> rename(std::string_view from, std::string_view to) const;
  // Removes `name` when it is a file of this account; failures are ignored.
  void remove(std::string_view name) const;
  // Removes `name` when it is a file of this account that no running writer
  // holds (its writer was killed before handing it on).
  void remove_if_abandoned(std::string_view name) const;
  // True when `name` belongs to another system account, and so must be left
  // untouched; false when nothing can be looked at there.
  bool foreign(std::string_view name) const;
  // The names in the folder, "." and ".." left out.
  base::Result<std::vector<std::string>> names() const;

 private:
  explicit FigureBridgeFolder(os::UniqueFd fd) : fd_(std::move(fd)) {}
  os::UniqueFd fd_;
};

}  // namespace zelqa::figures::detail
