// What the file system says of a file that moves whenever its bytes may have
// changed, so that a value read from a small file that is asked for on every
// request can be kept while the file keeps its identity.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zelqa::base {

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity in `metadata`.
FileIdentity file_identity_of(const struct stat& metadata);

// The identity of the file `path` names (links followed), or nothing when it
// cannot be looked at.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// The same, of an open file.
std::optional<FileIdentity> file_identity(int fd);

// A change of a file stamps it with the system's coarse clock, which moves in
// steps of a few milliseconds: a second write of the same size within such a
// step would leave the identity as it was. An identity vouches for the bytes
// read with it only once its change time lies this far in the past.
inline constexpr std::chrono::seconds kFileIdentitySettles{1};

// Whether `identity`, looked at `now` (the system's calendar time, or a
// test's), vouches for the bytes read with it: its change time is at least
// kFileIdentitySettles before `now`. A change time ahead of `now` vouches for
// nothing.
bool file_identity_settled(const FileIdentity& identity, std::chrono::system_clock::time_point now);

// A value made from a file's bytes, kept with the identity of the file it was
// read from and with those bytes: given again while the file keeps that
// identity, once it has settled. A file read again (its identity moved, or
// not yet settled) whose bytes are the ones kept gives the kept value without
// making it anew. Its lock is held only to look the value up or replace it.
template <class Value>
class KeptFileValue {
 public:
  // The value kept for `file`, when `identity` is still the settled one it was read with.
  std::optional<Value> find(const std::filesystem::path& file, const FileIdentity& identity) {
    std::lock_guard lock(mutex_);
    if (kept_ && kept_->settled && kept_->file == file && kept_->identity == identity) return kept_->value;
    return std::nullopt;
  }
  // The value kept for `file` when `text`, just read from it with
  // `identity`, is the text it was made from; it is kept from now on with
  // that identity.
  std::optional<Value> find_same_text(const std::filesystem::path& file, std::string_view text,
                                      const FileIdentity& identity) {
    const bool settled = file_identity_settled(identity, std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    if (!kept_ || kept_->file != file || kept_->text != text) return std::nullopt;
    kept_->identity = identity;
    kept_->settled = settled;
    return kept_->value;
  }
  // Keeps `value`, made from `text` read from `file` with `identity`; `find`
  // gives it once that identity has settled.
  void keep(const std::filesystem::path& file, const FileIdentity& identity, std::string text, Value value) {
    const bool settled = file_identity_settled(identity, std::chrono::system_clock::now());
    std::lock_guard lock(mutex_);
    kept_ = Kept{
        .file = file, .identity = identity, .settled = settled, .text = std::move(text), .value = std::move(value)};
  }

 private:
  struct Kept {
    std::filesystem::path file;
    FileIdentity identity;
    bool settled = false;
    std::string text;
    Value value;
  };
  std::mutex mutex_;
  std::optional<Kept> kept_;
};

}  // namespace zelqa::base
