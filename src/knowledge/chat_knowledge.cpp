#include "knowledge/chat_knowledge.h"

#include <array>
#include <memory>
#include <span>
#include <thread>
#include <utility>

#include "account/access_check.h"
#include "account/account_context.h"
#include "account/auth_check.h"
#include "base/json_strict.h"
#include "base/uuid.h"
#include "knowledge/qa_client.h"
#include "knowledge/qa_registry.h"
#include "os/environment.h"
#include "os/pipe_io.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The whole input, or one byte more than a request may hold.
base::Result<std::string> read_request(int fd) {
  std::string text;
  std::array<char, 16384> buffer{};
  // Bounded: every round reads at least one byte, and the text stops growing
  // one byte past the limit.
  while (text.size() <= kChatKnowledgeMaxBytes) {
    const std::size_t room = std::min(buffer.size(), kChatKnowledgeMaxBytes + 1 - text.size());
    auto got = os::read_some(fd, std::span<char>(buffer.data(), room));
    if (!got) return base::fail(std::string(kChatKnowledgeUnreadableText));
    if (*got == 0) break;
    text.append(buffer.data(), *got);
  }
  if (text.size() > kChatKnowledgeMaxBytes) return base::fail(std::string(kChatKnowledgeTooLongText));
  return text;
}

base::Result<json> run(const ChatKnowledgeInput& input) {
  TRY_ASSIGN(const std::string text, read_request(input.input_fd));
  // Read as the caller's JSON.stringify wrote it: a repeated key's last value counts.
  auto parsed = base::parse_json_strict(text, {}, base::RepeatedKeys::Last);
  if (!parsed) return base::fail(std::string(kChatKnowledgeInvalidText));
  json request = std::move(*parsed);
  if (!input.account_folder) return base::fail(std::string(kChatKnowledgeSignInText));
  const fs::path& folder = *input.account_folder;
  TRY(input.qa_access(folder));

  // The id is always ours: whatever the caller put there is replaced before
  // anything reads it.
  if (request.is_null()) request = json::object();
  if (!request.is_object()) return base::fail(std::string(kChatKnowledgeInvalidText));
  const std::string request_id = base::new_uuid_text();
  request["requestId"] = request_id;
  TRY(qa_sessions_request("search", request));

  QaJobServices services = input.job_services(folder);
  QaRequestRegistry& registry = services.registry != nullptr ? *services.registry : qa_request_registry();
  TRY(qa_begin(registry, "begin", json{{"requestId", request_id}}));
  return qa_job_task(services, QaJobInput{.root = folder, .action = "search", .body = std::move(request)});
}

}  // namespace

std::string chat_knowledge_line(const ChatKnowledgeInput& input) {
  const auto outcome = run(input);
  // nlohmann::json keeps object members in ascending byte order of their names.
  const json line = outcome ? json{{"ok", true}, {"result", *outcome}}
                            : json{{"error", outcome.error().message}, {"ok", false}};
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

int chat_knowledge_main() {
  ChatKnowledgeInput input;
  if (auto home = os::get_env("KAVREL_HOME")) input.account_folder = fs::path(*home);
  // The HTTP transport loads while the keyring is asked.
  const std::jthread transport =
      input.account_folder ? account::load_hub_transport_meanwhile() : std::jthread();
  auto context = std::make_shared<account::AccountContext>();
  // This process's own questions: a cancel sent to the desktop never reaches them.
  QaRequestRegistry registry;
  input.qa_access = [context](const fs::path& folder) { return account::ensure_hub_access(*context, folder, "qa"); };
  input.job_services = [context, &registry](const fs::path& folder) {
    QaJobServices services;
    services.registry = &registry;
    services.account = QaAccount::of(context, folder);
    return services;
  };
  // A caller that stopped reading learns nothing more from us.
  (void)os::write_all(STDOUT_FILENO, chat_knowledge_line(input) + "\n");
  return 0;
}

}  // namespace zelqa::knowledge
