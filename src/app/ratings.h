// "ratings.json": the user's votes on items of the tool market, one object
// keyed by item id, in the account's root folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelqa::app {

inline constexpr const char* kRatingsFileName = "ratings.json";

// The stored document as parsed; an empty object when the file is missing,
// cannot be read or is not JSON.
nlohmann::json ratings_get(const std::filesystem::path& root);

// Sets the rating of `id` ({`at`: `now_unix_seconds`, `comment`, `vote`}), or
// removes it when `vote` is 0, then replaces "ratings.json" with the whole
// document. Answers the changed document, also when the write failed. A
// stored document that is neither an object nor null counts as empty here.
nlohmann::json ratings_set(const std::filesystem::path& root, const std::string& id, std::int32_t vote,
                           const std::string& comment, std::uint64_t now_unix_seconds);

// The file's form: two blanks of indent per level, keys in byte order,
// characters beyond ASCII as they are, no line feed at the end.
std::string ratings_file_text(const nlohmann::json& document);

}  // namespace zelqa::app
