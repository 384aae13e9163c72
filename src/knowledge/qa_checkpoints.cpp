/*
 * Keeps a crash-tolerant journal of a question and rebuilds an answer draft from it.
 * `qa_save_record` creates the file and returns a writer that owns the descriptor;
 * `qa_append_record` adds lines through it and decides when to fsync. The reading side shares just
 * the folder and the line format: it lists the journals, sorts them by change time and replays
 * them until one yields an answer for the session. Write errors reach the caller as one fixed
 * text, while a journal that cannot be read is passed over.
 */
#include "knowledge/qa_checkpoints.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "knowledge/qa_client.h"

namespace zelqa::knowledge {
namespace {

auto save_failed() { return base::fail(std::string(kQaSaveRecordText)); }

// The names are compared exactly; an event not listed here, such as "answer_delta", waits for the
// flush interval.
bool always_flushed(std::string_view event) {
  return event == "request" || event == "paused" || event == "finished" || event == "complete";
}

// Writes all of `bytes`, going on after a short write or a signal.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write of 10 out of 25 bytes, the view holds the last 15 for the next turn.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The folder of the checkpoints, made when missing; a link in its place is
// refused, so the journal never lands where the link points.
bool make_checkpoint_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return false;
  // `create_directories` is content with a link to an existing folder, so the type is read again
  // without following links.
  const auto status = std::filesystem::symlink_status(folder, ec);
  return !ec && std::filesystem::is_directory(status);
}

std::shared_ptr<base::Clock> clock_of(const QaCheckpointSettings& settings) {
  if (settings.clock) return settings.clock;
  // An aliasing pointer with an empty owner: it points at the process-wide clock but never deletes
  // it, so both cases can be held as a `shared_ptr`.
  return std::shared_ptr<base::Clock>(std::shared_ptr<base::Clock>(), &base::SystemClock::instance());
}

// The whole file when it is a regular file (not through a link) of at most
// the draft limit; nothing otherwise.
std::optional<std::string> read_candidate(const std::filesystem::path& path) {
  // O_NONBLOCK keeps a FIFO under this name from blocking the open. The type and size are then
  // checked on the descriptor, so the file that was checked is the file that is read, even if the
  // name is replaced meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kQaDraftFileBytes) {
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    // A file that grew past the limit since it was listed is passed over.
    if (text.size() + static_cast<std::size_t>(n) > kQaDraftFileBytes) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Null when `value` is not an object or lacks the key. The pointer leads into `value` and is valid
// only while that lives unchanged.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// The draft a checkpoint holds for `session_id`, or nothing.
std::optional<nlohmann::json> draft_of(const std::filesystem::path& path, const std::string& session_id) {
  const auto text = read_candidate(path);
  if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
  bool first = true;
  std::string answer;
  std::optional<nlohmann::json> sources;
  bool completed = false;
  const std::string_view all = *text;
  // The `<=` lets the piece after the last line feed through: "a\n" gives "a" and "", then `start`
  // is 3 and the loop ends. A last line without a line feed is read the same way.
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view piece = all.substr(start, end - start);
    start = end + 1;
    // A line cut short by a crash (and the empty piece after the last line
    // feed) does not parse and is passed over.
    auto record = base::parse_json_strict(piece, {}, base::RepeatedKeys::Last);
    if (!record) continue;
    if (first) {
      // The first line that parses decides whose journal this is, by the session id in its
      // recorded body. Without a matching id the whole file is given up, since later lines do not
      // name the session.
      first = false;
      const nlohmann::json* payload = member(*record, "payload");
      const nlohmann::json* body = payload ? member(*payload, "body") : nullptr;
      const nlohmann::json* id = body ? member(*body, "sessionId") : nullptr;
      if (id == nullptr || !id->is_string() || id->get_ref<const std::string&>() != session_id) return std::nullopt;
      continue;
    }
    const nlohmann::json* event = member(*record, "event");
    if (event == nullptr || !event->is_string()) continue;
    const nlohmann::json* payload = member(*record, "payload");
    const std::string& name = event->get_ref<const std::string&>();
    if (name == "answer_delta") {
      const nlohmann::json* content = payload ? member(*payload, "content") : nullptr;
      if (content != nullptr && content->is_string()) answer += content->get_ref<const std::string&>();
    } else if (name == "complete") {
      completed = true;
      const nlohmann::json* whole = payload ? member(*payload, "answer") : nullptr;
      // The full answer replaces the joined deltas instead of adding to them: "Hel" and "lo"
      // followed by a complete "Hello." gives "Hello.", not "HelloHello.".
      if (whole != nullptr && whole->is_string()) answer = whole->get<std::string>();
      const nlohmann::json* items = payload ? member(*payload, "sources") : nullptr;
      if (items != nullptr && items->is_array()) sources = *items;
    }
  }
  // No readable record, or a question without any answer text, yields no draft, and the caller
  // goes on to the next older journal.
  if (first || answer.empty()) return std::nullopt;
  nlohmann::json blocks = nlohmann::json::array();
  if (sources) blocks.push_back({{"type", "sources"}, {"items", std::move(*sources)}});
  return nlohmann::json{
      {"id", "qa-" + path.stem().string()},
      {"role", "assistant"},
      {"text", std::move(answer)},
      {"blocks", std::move(blocks)},
      {"process",
       {{"status", completed ? "complete" : "cancelled"}, {"mode", "chat"}, {"steps", nlohmann::json::array()}}},
  };
}

}  // namespace

// The compact dump escapes line feeds inside strings, so the one raw line feed ends the record and
// the reader can split on it. Invalid UTF-8 in the payload is replaced rather than thrown on.
std::string qa_checkpoint_line(const QaCheckpointRecord& record) {
  // Written by hand so that "event" comes first whatever the payload.
  return "{\"event\":" + nlohmann::json(record.event).dump() + ",\"payload\":" +
         record.payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "}\n";
}

// The id becomes the file name as it stands, so it has to be in canonical form, which holds no
// path separators.
std::filesystem::path qa_checkpoint_path(const std::filesystem::path& account_home, std::string_view request_id) {
  return account_home / kQaCheckpointFolder / (std::string(request_id) + ".jsonl");
}

// Takes over `fd`. The clock is filled in here so that later code can use it without a null check,
// and the first flush interval counts from the opening.
CheckpointWriter::CheckpointWriter(int fd, std::filesystem::path path, QaCheckpointSettings settings)
    : fd_(fd), path_(std::move(path)), settings_(std::move(settings)) {
  settings_.clock = clock_of(settings_);
  last_flush_ = settings_.clock->monotonic_now();
}

// The source is left with -1, so just one writer closes the descriptor and an append through the
// moved-from one fails.
CheckpointWriter::CheckpointWriter(CheckpointWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      settings_(std::move(other.settings_)),
      last_flush_(other.last_flush_) {}

CheckpointWriter& CheckpointWriter::operator=(CheckpointWriter&& other) noexcept {
  // Without this check a self-move would close the descriptor that the writer goes on using.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    settings_ = std::move(other.settings_);
    last_flush_ = other.last_flush_;
  }
  return *this;
}

// Closing does not fsync: deltas written since the last flush are left to the system, unless
// `qa_flush_checkpoint` is called for the path.
CheckpointWriter::~CheckpointWriter() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<CheckpointWriter> qa_save_record(const std::filesystem::path& account_home, std::string_view request_id,
                                              std::string_view action, const nlohmann::json& body,
                                              QaCheckpointSettings settings) {
  const std::filesystem::path path = qa_checkpoint_path(account_home, request_id);
  if (!make_checkpoint_folder(path.parent_path())) return save_failed();
  // Created new: a second writer for one request id fails here, and an old
  // journal is never overwritten. Only the account's user reads it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return save_failed();
  // The writer owns the descriptor from here on, so a failed first append closes it on return; the
  // file itself stays.
  CheckpointWriter writer(fd, path, std::move(settings));
  // "request" is a flushed event, so the question has been fsynced before the caller gets its
  // writer.
  TRY(qa_append_record(writer, "request", nlohmann::json{{"action", action}, {"body", body}}));
  return writer;
}

base::Result<void> qa_append_record(CheckpointWriter& writer, std::string_view event, const nlohmann::json& payload) {
  if (writer.fd_ < 0) return save_failed();
  const std::string line = qa_checkpoint_line({std::string(event), payload});
  if (!write_all(writer.fd_, line)) return save_failed();
  const auto now = writer.settings_.clock->monotonic_now();
  // With the default 500 ms, deltas written 200 and 499 ms after the last flush return unflushed;
  // one at 500 ms flushes them too, as fsync covers the whole file.
  if (!always_flushed(event) && now - writer.last_flush_ < writer.settings_.flush_interval) return base::ok();
  if (base::fsync_retrying(writer.fd_) != 0) return save_failed();
  // Set only after a successful fsync, so a failed one is tried again at the next append instead
  // of an interval later.
  writer.last_flush_ = now;
  return base::ok();
}

// Needs no writer: fsync acts on the file, so bytes written through another descriptor are covered
// too.
bool qa_flush_checkpoint(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  const bool flushed = base::fsync_retrying(fd) == 0;
  ::close(fd);
  return flushed;
}

base::Result<nlohmann::json> qa_local_drafts(const std::filesystem::path& account_home, const nlohmann::json& body) {
  TRY_ASSIGN(const std::string session_id, qa_session_id(body, "id"));
  struct Candidate {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
  };
  std::vector<Candidate> candidates;
  std::error_code ec;
  // A missing folder sets `ec`, the loop is skipped and the answer is a null draft, not an error.
  std::filesystem::directory_iterator it(account_home / kQaCheckpointFolder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    if (entry.path().extension() != ".jsonl") continue;
    // An error code of its own, so that one entry that vanished or cannot be read does not end the
    // listing.
    std::error_code entry_ec;
    const auto status = entry.symlink_status(entry_ec);
    if (entry_ec || !std::filesystem::is_regular_file(status)) continue;
    const auto size = entry.file_size(entry_ec);
    if (entry_ec || size > kQaDraftFileBytes) continue;
    const auto modified = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    candidates.push_back({entry.path(), modified});
  }
  // The times were read once into the candidates, so a journal still being written cannot upset
  // the order during the sort. Equal times keep their listing order.
  std::ranges::stable_sort(candidates, std::ranges::greater{}, &Candidate::modified);
  // Cut before any file is opened: with 130 journals, the 30 oldest are never read.
  if (candidates.size() > kQaDraftFiles) candidates.resize(kQaDraftFiles);
  for (const auto& candidate : candidates) {
    if (auto draft = draft_of(candidate.path, session_id)) return nlohmann::json{{"draft", std::move(*draft)}};
  }
  return nlohmann::json{{"draft", nullptr}};
}

}  // namespace zelqa::knowledge
