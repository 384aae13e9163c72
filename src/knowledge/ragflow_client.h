// The client of the user's RAGFlow server: its datasets, a new dataset, a
// dataset's documents, uploads of Word and PDF files (each kept as a local
// copy under "knowledge/originals" first, then handed to parsing), and the
// retrieval search. The server's API key lives in the credential store only.
//
// Nothing is held between calls: every request builds its client, derives the
// API base from the address it is given and reads the key anew, so a changed
// setting or key counts from the next request. Every call blocks; callers are
// on the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "net/http_client.h"
#include "os/credential_store.h"
#include "records/knowledge_folder.h"

namespace zelqa::knowledge {

// The credential store's entry of the API key.
inline constexpr std::string_view kRagflowKeyService = "Kavrel RAGFlow";
inline constexpr std::string_view kRagflowKeyUser = "api-key";

inline constexpr std::string_view kRagflowNoAddressText = "请先填写 RAGFlow 地址";
inline constexpr std::string_view kRagflowSchemeText = "RAGFlow 地址必须使用 HTTP 或 HTTPS";
inline constexpr std::string_view kRagflowNoKeyText = "请先填写 RAGFlow API 密钥";
inline constexpr std::string_view kRagflowStoreUnavailablePrefix = "系统安全存储不可用：";
inline constexpr std::string_view kRagflowKeyNotSavedPrefix = "保存 RAGFlow 密钥失败：";
inline constexpr std::string_view kRagflowHttpFailedPrefix = "RAGFlow 请求失败：HTTP ";
inline constexpr std::string_view kRagflowInvalidReplyPrefix = "RAGFlow 响应无效：";
inline constexpr std::string_view kRagflowErrorText = "RAGFlow 返回错误";
// A dataset id that could leave its folder or change a request's path.
inline constexpr std::string_view kDatasetIdInvalidText = "知识库标识无效";

// The mask shown for a key, or for the hidden middle of a long one.
inline constexpr std::string_view kKeyMask = "••••";

// Where the requests go and how the key is found.
struct RagflowServer {
  // The setting `ragflowUrl` as it stood when the command began.
  std::string address;
  // The store holding the API key; must outlive the calls.
  os::CredentialStore* keys = nullptr;
  // The whole-request limit of every request.
  std::chrono::milliseconds request_limit{std::chrono::seconds(1800)};
};

// The API base of an address: trimmed of white space and trailing "/", then
// "/api/v1" appended unless it ends so already. Only "http://" and
// "https://" (lower case) are taken.
base::Result<std::string> ragflow_base_url(std::string_view address);

// The stored key: kRagflowNoKeyText when none is stored, the store's own
// failure behind kRagflowStoreUnavailablePrefix.
base::Result<std::string> ragflow_api_key(os::CredentialStore& keys);

// One request whose path (beginning with "/", with its query) is appended to
// the API base; the answer is the reply envelope (`ragflow_reply`). Client,
// base, key and transport are checked in that order.
base::Result<nlohmann::json> ragflow_get(const RagflowServer& server, std::string_view path);
base::Result<nlohmann::json> ragflow_post(const RagflowServer& server, std::string_view path,
                                          const nlohmann::json& body);

// The envelope of a reply whose status is 2xx and whose `code` is the
// integer 0; otherwise its `message` text, or kRagflowErrorText.
base::Result<nlohmann::json> ragflow_reply(const net::HttpResponse& response);

// The first page of datasets (at most 100), as dataset records.
base::Result<nlohmann::json> ragflow_list_datasets(const RagflowServer& server);
// Creates a dataset with the trimmed name and description; answers
// {"chunkCount": 0, "description", "documentCount": 0, "id", "name"}.
base::Result<nlohmann::json> ragflow_create_dataset(const RagflowServer& server, std::string_view name,
                                                    std::string_view description);
// The first page of a dataset's documents (at most 100), as document records
// whose `localPath` looks under `account_folder`.
base::Result<nlohmann::json> ragflow_list_documents(const std::filesystem::path& account_folder,
                                                    const RagflowServer& server, std::string_view dataset_id);
// Copies each file under "knowledge/originals/<dataset id>" and uploads it,
// then asks for its parsing; each file counts once as uploaded or failed,
// and the reasons are not kept. Never fails as a whole.
records::KnowledgeSyncResult ragflow_upload_files(const std::filesystem::path& account_folder,
                                                  const RagflowServer& server, std::string_view dataset_id,
                                                  std::span<const std::filesystem::path> files);
// At most 8 chunks of the given datasets for the trimmed question.
base::Result<nlohmann::json> ragflow_retrieval(const RagflowServer& server,
                                               const std::vector<std::string>& dataset_ids,
                                               std::string_view question);

// True for a path whose extension, as UTF-8 and in any case, is "doc",
// "docx" or "pdf". Only the name is looked at.
bool knowledge_file_kind(const std::filesystem::path& path);

// A dataset id that names one folder and one path segment: not empty, not
// "." or "..", and free of "/", "\", NUL and other control characters.
bool is_plain_dataset_id(std::string_view id);
// The text percent-encoded for one segment of a URL path: everything but
// the unreserved characters.
std::string encode_path_segment(std::string_view text);

// The key as the page may show it: its first 5 and last 4 bytes around the
// mask (never cutting a character), or the mask alone when those would show
// as much of the key as they hide.
std::string mask_api_key(std::string_view key);
// Whether a key can be read, and its masked form.
records::KnowledgeCredentialState knowledge_credential_state(os::CredentialStore& keys);
// Stores the trimmed key, or removes the entry when nothing is left; answers
// the state read back from the store.
base::Result<records::KnowledgeCredentialState> ragflow_set_api_key(os::CredentialStore& keys,
                                                                    std::string_view key);

}  // namespace zelqa::knowledge
