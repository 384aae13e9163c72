/*
 * Saves and loads two look settings as a small JSON file and renders the same JSON as a script
 * statement. Saving first reads the file back through the loader, so an unchanged look costs no
 * write.
 */
#include "app/appearance.h"

#include <nlohmann/json.hpp>

#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"

namespace zelqa::app {
namespace {

nlohmann::ordered_json appearance_json(const Appearance& appearance) {
  nlohmann::ordered_json value;
  value["theme"] = appearance.theme;
  value["language"] = appearance.language;
  return value;
}

}  // namespace

Appearance read_kept_appearance(const std::filesystem::path& home) {
  Appearance appearance;
  const auto text = base::read_whole_file(home / kAppearanceFileName);
  if (!text) return appearance;
  const auto value = base::parse_json_strict(*text);
  if (!value || !value->is_object()) return appearance;
  // Each member is taken by itself, so an unusable theme does not cost a good language.
  if (auto theme = base::member_string(*value, "theme")) appearance.theme = std::move(*theme);
  if (auto language = base::member_string(*value, "language"))
    appearance.language = std::move(*language);
  return appearance;
}

void keep_appearance(const std::filesystem::path& home, const Appearance& appearance) {
  const auto path = home / kAppearanceFileName;
  // A missing file reads as the defaults, so without the existence test a default look would never
  // be written.
  if (std::filesystem::exists(path) && read_kept_appearance(home) == appearance) return;
  // The replace handler writes U+FFFD for bytes that are not UTF-8, where the default handler
  // would make dump throw.
  static_cast<void>(base::write_file_atomically(
      path, appearance_json(appearance)
                .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

std::string appearance_script(const Appearance& appearance) {
  return "window.__ZELQA_APPEARANCE__=" +
         appearance_json(appearance)
             .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) +
         ";";
}

}  // namespace zelqa::app
