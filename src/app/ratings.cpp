#include "app/ratings.h"

#include <mutex>

#include "base/atomic_file.h"
#include "base/read_file.h"

namespace zelqa::app {
namespace {

// Each change reads, edits and rewrites the whole file; one at a time, so a
// vote is never lost to a concurrent one.
std::mutex& ratings_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

nlohmann::json ratings_get(const std::filesystem::path& root) {
  const auto text = base::read_whole_file(root / kRatingsFileName);
  if (!text) return nlohmann::json::object();
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return nlohmann::json::object();
  return parsed;
}

nlohmann::json ratings_set(const std::filesystem::path& root, const std::string& id, std::int32_t vote,
                           const std::string& comment, std::uint64_t now_unix_seconds) {
  std::lock_guard lock(ratings_mutex());
  nlohmann::json document = ratings_get(root);
  if (!document.is_object() && !document.is_null()) document = nlohmann::json::object();
  if (vote != 0) {
    if (document.is_null()) document = nlohmann::json::object();
    document[id] = nlohmann::json{{"at", now_unix_seconds}, {"comment", comment}, {"vote", vote}};
  } else if (document.is_object()) {
    document.erase(id);
  }
  // The answer shows the change even when the file could not be replaced.
  (void)base::write_file_atomically(root / kRatingsFileName, ratings_file_text(document));
  return document;
}

std::string ratings_file_text(const nlohmann::json& document) {
  return document.dump(2, ' ', /*ensure_ascii=*/false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zelqa::app
