#include "knowledge/qa_checkpoints.h"

#include <unistd.h>

namespace zelqa::knowledge {

std::string qa_checkpoint_line(const QaCheckpointRecord&) { return {}; }
std::filesystem::path qa_checkpoint_path(const std::filesystem::path& home, std::string_view id) {
  return home / kQaCheckpointFolder / (std::string(id) + ".jsonl");
}
CheckpointWriter::CheckpointWriter(int fd, std::filesystem::path path, QaCheckpointSettings settings)
    : fd_(fd), path_(std::move(path)), settings_(std::move(settings)) {}
CheckpointWriter::CheckpointWriter(CheckpointWriter&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), settings_(std::move(other.settings_)),
      last_flush_(other.last_flush_) {}
CheckpointWriter& CheckpointWriter::operator=(CheckpointWriter&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    settings_ = std::move(other.settings_);
    last_flush_ = other.last_flush_;
  }
  return *this;
}
CheckpointWriter::~CheckpointWriter() {
  if (fd_ >= 0) ::close(fd_);
}
base::Result<CheckpointWriter> qa_save_record(const std::filesystem::path&, std::string_view, std::string_view,
                                              const nlohmann::json&, QaCheckpointSettings) {
  return base::fail(std::string(kQaSaveRecordText));
}
base::Result<void> qa_append_record(CheckpointWriter&, std::string_view, const nlohmann::json&) {
  return base::fail(std::string(kQaSaveRecordText));
}
bool qa_flush_checkpoint(const std::filesystem::path&) { return false; }
base::Result<nlohmann::json> qa_local_drafts(const std::filesystem::path&, const nlohmann::json&) {
  return nlohmann::json{{"draft", nullptr}};
}

}  // namespace zelqa::knowledge
