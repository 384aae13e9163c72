// Exclusive whole-file locks that never wait inside the system: the lock of
// the account store and the single-instance lock of the data home.
//
// A lock belongs to one open of the file, so two objects exclude each other
// even inside one process; the descriptor is close-on-exec, so no child
// process can keep a lock alive after its owner let go.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace zelqa::os {

class LockFile {
 public:
  enum class Attempt { taken, held_elsewhere };

  // Opens the file for reading and writing, creating it (owner-only) when
  // missing and never truncating it. The error is the system's text.
  static base::Result<LockFile> open(const std::filesystem::path& path);

  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // Closing the file gives the lock up.
  ~LockFile();

  // Tries once to take the exclusive lock: taken, held by someone else, or the
  // system's error text for any other failure.
  base::Result<Attempt> try_lock();
  bool is_locked() const { return locked_; }

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  void close_file();

  int fd_ = -1;
  bool locked_ = false;
};

}  // namespace zelqa::os
