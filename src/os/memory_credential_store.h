// A credential store held in memory, for tests: it behaves like the real one
// and can be told to fail, so callers' handling of an unreachable store can be
// tested without a Secret Service.
#pragma once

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

  // Test inspection: whether an entry exists, and how many entries there are.
  bool contains(std::string_view service, std::string_view user) const;
  std::size_t size() const;
  void clear();

 private:
  using Key = std::pair<std::string, std::string>;

  mutable std::mutex mutex_;
  std::map<Key, std::string> entries_;
  std::optional<std::string> read_failure_;
  std::optional<std::string> write_failure_;
  std::optional<std::string> remove_failure_;
};

}  // namespace zelqa::os
