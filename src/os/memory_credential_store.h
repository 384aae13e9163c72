// A credential store held in memory, for tests: it behaves like the real one
// and can be told to fail, so callers' handling of an unreachable store can be
// tested without a Secret Service.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "os/credential_store.h"

namespace zelqa::os {

class MemoryCredentialStore : public CredentialStore {
 public:
  // The text of the error a failing operation reports unless another is given.
  static constexpr std::string_view kDefaultFailure = "The credential store cannot be reached.";

  base::Result<std::optional<std::string>> read(std::string_view service,
                                                std::string_view user) override;
  base::Result<void> write(std::string_view service, std::string_view user,
                           std::string_view secret) override;
  base::Result<void> remove(std::string_view service, std::string_view user) override;

  // Makes reads, writes or removes fail (with the default text, or with the
  // given one) until turned off again. The `const char*` forms keep a literal
  // from turning into `true`.
  void set_fail_reads(bool fail);
  void set_fail_reads(std::string_view error_text);
  void set_fail_reads(const char* error_text) { set_fail_reads(std::string_view(error_text)); }
  void set_fail_writes(bool fail);
  void set_fail_writes(std::string_view error_text);
  void set_fail_writes(const char* error_text) { set_fail_writes(std::string_view(error_text)); }
  void set_fail_removes(bool fail);
  void set_fail_removes(std::string_view error_text);
  void set_fail_removes(const char* error_text) { set_fail_removes(std::string_view(error_text)); }
  // All three at once: the store is unreachable.
  void set_unreachable(bool unreachable);

  // Faults of single calls, counted from the call that sets them up (1 is
  // the next call): the n-th write fails, the n-th read fails, or the n-th
  // read answers `text` (none: as if there were no entry) instead of what is
  // stored. Each happens once and leaves the entries untouched; callers'
  // roll-backs in the middle of a sequence of writes are tested with them.
  void fail_nth_write(std::size_t n, std::string_view error_text = kDefaultFailure);
  void fail_nth_read(std::size_t n, std::string_view error_text = kDefaultFailure);
  void answer_nth_read(std::size_t n, std::optional<std::string> text);

  // Test inspection: whether an entry exists, how many entries there are,
  // and every entry of one service (user name to secret). `clear` also drops
  // the planned faults that have not happened.
  bool contains(std::string_view service, std::string_view user) const;
  std::size_t size() const;
  std::map<std::string, std::string> entries(std::string_view service) const;
  void clear();

 private:
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::optional<std::string> read_failure_;
  std::optional<std::string> write_failure_;
  std::optional<std::string> remove_failure_;

  // A planned fault of one read or write, by the number of that call.
  struct Fault {
    bool fails = false;
    std::string error_text;              // when it fails
    std::optional<std::string> answer;   // a read's answer when it does not fail
  };
  std::size_t reads_ = 0;
  std::size_t writes_ = 0;
  std::map<std::size_t, Fault> read_faults_;
  std::map<std::size_t, Fault> write_faults_;
};

}  // namespace zelqa::os
