// The settings loader on any "settings.json": it never fails; what it loads
// survives a save and a fresh load unchanged; the saved file holds no secret
// in the clear; and a file it could not take as it stood is kept beside,
// byte for byte, before the save replaces it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/settings_store.h"
#include "base/json_strict.h"
#include "fuzz_check.h"
#include "os/memory_credential_store.h"

namespace {

namespace fs = std::filesystem;
using zelqa::app::SettingsStore;

// A fresh folder for one input, removed with it.
class Folder {
 public:
  Folder() {
    // In memory where there is such a file system: each save syncs its file.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = (base / "zelqa-settings-fuzz-XXXXXX").string();
    ZELQA_FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr, "a temporary folder can be made");
    path_ = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = zelqa::fuzz::as_text(data, size);
  const Folder folder;
  const fs::path& root = folder.path();
  const fs::path file = root / zelqa::app::kSettingsFileName;
  {
    std::ofstream out(file, std::ios::binary);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  const fs::path workspace = root / "workspace";

  zelqa::os::MemoryCredentialStore credentials;
  SettingsStore store(root, workspace, credentials);
  const auto loaded = store.settings_load();
  ZELQA_FUZZ_CHECK(store.settings_save(loaded).has_value(), "a loaded record saves");

  const auto saved = zelqa::base::parse_json_strict(read_file(file));
  ZELQA_FUZZ_CHECK(saved && saved->is_object(), "the saved file is a JSON object");
  ZELQA_FUZZ_CHECK((*saved)[zelqa::records::kOfflineApiKeyKey] == "" &&
                       (*saved)[zelqa::records::kImageApiKeyKey] == "",
                   "the saved file holds no secret in the clear");

  SettingsStore fresh(root, workspace, credentials);
  ZELQA_FUZZ_CHECK(fresh.settings_load() == loaded, "a saved record loads back unchanged");

  const auto as_read = zelqa::base::parse_json_strict(input, {}, zelqa::base::RepeatedKeys::Mark);
  bool kept = false;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (!entry.path().filename().string().starts_with("settings.json.unreadable-")) continue;
    ZELQA_FUZZ_CHECK(read_file(entry.path()) == input,
                     "the file kept beside is the file as it was");
    kept = true;
  }
  if (!as_read || !as_read->is_object()) {
    ZELQA_FUZZ_CHECK(kept, "a file that is no JSON object is kept beside before it is replaced");
  }
  return 0;
}
