/*
 * Talks to a RAGFlow server: lists and creates datasets, lists documents, uploads files, retrieves
 * passages, and manages the API key in the credential store. Requests pass through `send`, which
 * works out the base address and reads the key anew each time, so a changed key applies from the
 * next request. `ragflow_reply` then yields the whole JSON envelope or an error text, and the
 * public calls pick their part out of the envelope. An upload takes several steps per file: keep a
 * local copy, send the content, then post the returned document ids to the dataset's chunks.
 */
#include "knowledge/ragflow_client.h"

#include <sys/stat.h>

#include <system_error>

#include "base/atomic_file.h"
#include "base/ascii.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "knowledge/ragflow_records.h"

namespace zelqa::knowledge {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Added by `ragflow_base_url` unless the address already ends with it; request paths are written
// relative to it.
constexpr std::string_view kApiSuffix = "/api/v1";

// Every request of this client: no proxy from the environment and no
// redirect, so the key goes only to the address the user gave.
net::HttpRequest base_request(const RagflowServer& server, std::string method, std::string url,
                              const std::string& key) {
  net::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.emplace_back("Authorization", "Bearer " + key);
  request.total_timeout = server.request_limit;
  request.use_proxy = false;
  request.follow_redirects = false;
  // The body of a failed status is never read.
  request.skip_error_body = true;
  return request;
}

base::Result<json> send(const RagflowServer& server, std::string method, std::string_view path,
                        std::optional<std::pair<std::string, std::string>> body) {
  // The transport and the address are checked before the key is read, so a call that could not be
  // sent does not touch the credential store.
  if (auto ready = net::http_transport_ready(); !ready) return std::unexpected(std::move(ready).error());
  TRY_ASSIGN(std::string base, ragflow_base_url(server.address));
  TRY_ASSIGN(const std::string key, ragflow_api_key(*server.keys));
  net::HttpRequest request = base_request(server, std::move(method), base + std::string(path), key);
  // `body` is a pair of content type and content, in that order; without it no Content-Type header
  // is sent.
  if (body) {
    request.headers.emplace_back("Content-Type", std::move(body->first));
    request.body = std::move(body->second);
  }
  const net::HttpResult response = net::http_send(request);
  if (!response) return std::unexpected(net::to_error(response.error()));
  return ragflow_reply(*response);
}

// The array at `pointer` of the envelope, or nothing.
const json* array_at(const json& envelope, const json::json_pointer& pointer) {
  // `at` throws when the path is missing, so `contains` has to come first. The result points into
  // `envelope` and is valid only while that lives.
  if (!envelope.contains(pointer)) return nullptr;
  const json& value = envelope.at(pointer);
  return value.is_array() ? &value : nullptr;
}

// Chooses by the lower-cased extension, so "A.PDF" gives "application/pdf". `upload_one` has
// already limited the files to the three named kinds, so from there the last line is not reached.
std::string content_type_of(const fs::path& path) {
  const std::string ext = base::ascii_lowercase(path.extension().string());
  if (ext == ".pdf") return "application/pdf";
  if (ext == ".doc") return "application/msword";
  if (ext == ".docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  return "application/octet-stream";
}

// A file name as a quoted multipart parameter: quotes and line breaks are
// percent-encoded, as browsers send them, so a name cannot end the header.
std::string quoted_file_name(std::string_view name) {
  // For example, `a"b.pdf` becomes `a%22b.pdf`. Other bytes, "%" included, pass unchanged.
  std::string out;
  for (char c : name) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

std::pair<std::string, std::string> multipart_file(std::string_view file_name, std::string_view content_type,
                                                   std::string_view content) {
  // The content is not searched for the boundary; a fresh UUID in each one makes a clash with file
  // content practically impossible.
  const std::string boundary = "----zelqa" + base::new_uuid_text();
  std::string body;
  // The extra 512 bytes leave room for the part headers and both boundary lines, to avoid a second
  // allocation of a large body.
  body.reserve(content.size() + 512);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quoted_file_name(file_name) + "\"\r\n";
  body += "Content-Type: " + std::string(content_type) + "\r\n\r\n";
  body += content;
  // The line break belongs to the delimiter and not to the file, and the two dashes after the
  // boundary mark the last part.
  body += "\r\n--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(body)};
}

// Places the content at `copy` whole: a second upload of the same name
// replaces it, never mixes with it. Keeps the source's permission bits and
// modification time.
bool write_copy(const fs::path& source, const fs::path& copy, std::string_view content) {
  struct stat metadata {};
  base::FileWriteOptions options;
  // The mask keeps the nine read, write and execute bits and drops set-user-id and the like. If
  // `stat` fails, the default mode of the options applies.
  if (::stat(source.c_str(), &metadata) == 0) options.mode = metadata.st_mode & 0777;
  if (!base::write_file_atomically(copy, content, options)) return false;
  std::error_code ec;
  // Keeping the time is best effort: a failure here still counts as a written copy.
  const auto written = fs::last_write_time(source, ec);
  if (!ec) fs::last_write_time(copy, written, ec);
  return true;
}

bool upload_one(const fs::path& folder, const RagflowServer& server, std::string_view dataset_id,
                const fs::path& file) {
  // Files of an unsupported kind are turned away before anything is read, copied or sent.
  if (!knowledge_file_kind(file) || !file.has_filename()) return false;
  const fs::path name = file.filename();
  if (name == "." || name == "..") return false;
  const fs::path copy = folder / name;
  // One read serves both the copy and the upload, so what is sent is what
  // was kept even while another upload replaces the copy.
  auto content = base::read_whole_file(file);
  if (!content) return false;
  // A file that already lies in the folder is not written over itself. The comparison is on the
  // path text only and does not resolve symbolic links. If the copy cannot be written, nothing is
  // uploaded.
  if (file.lexically_normal() != copy.lexically_normal() && !write_copy(file, copy, *content)) return false;

  // The id has passed `is_plain_dataset_id` in the caller; encoding keeps characters such as "?"
  // or "#" from changing the meaning of the URL.
  const std::string segment = encode_path_segment(dataset_id);
  auto uploaded = send(server, "POST", "/datasets/" + segment + "/documents",
                       multipart_file(name.native(), content_type_of(name), *content));
  if (!uploaded) return false;
  json ids = json::array();
  if (const json* docs = array_at(*uploaded, json::json_pointer("/data"))) {
    // Entries without a text "id" are skipped, as the next request can name documents only by id.
    for (const json& doc : *docs) {
      if (const std::string* id = base::member_text(doc, "id")) ids.push_back(*id);
    }
  }
  // An accepted upload that returned no ids counts as done, since there is nothing to name in a
  // second request.
  if (ids.empty()) return true;
  // The file counts as uploaded only when this request succeeds as well.
  return ragflow_post(server, "/datasets/" + segment + "/chunks", json{{"document_ids", std::move(ids)}})
      .has_value();
}

}  // namespace

// Trims the address and its trailing slashes before looking for the suffix, so one ending in
// "/api/v1/" does not get it twice. Text of slashes alone ends up empty and is reported as no
// address.
base::Result<std::string> ragflow_base_url(std::string_view address) {
  std::string_view text = base::trim_unicode(address);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return base::fail(std::string(kRagflowNoAddressText));
  // The comparison is case-sensitive, so a scheme in capitals is refused.
  if (!text.starts_with("http://") && !text.starts_with("https://")) {
    return base::fail(std::string(kRagflowSchemeText));
  }
  if (text.ends_with(kApiSuffix)) return std::string(text);
  return std::string(text) + std::string(kApiSuffix);
}

// Two levels are unpacked: the outer result fails when the store cannot be read, and an empty
// inner value means that no key is stored. Each has its own text.
base::Result<std::string> ragflow_api_key(os::CredentialStore& keys) {
  auto stored = keys.read(kRagflowKeyService, kRagflowKeyUser);
  if (!stored) return base::fail(std::string(kRagflowStoreUnavailablePrefix) + stored.error().message);
  if (!*stored) return base::fail(std::string(kRagflowNoKeyText));
  return std::move(**stored);
}

base::Result<json> ragflow_get(const RagflowServer& server, std::string_view path) {
  return send(server, "GET", path, std::nullopt);
}

base::Result<json> ragflow_post(const RagflowServer& server, std::string_view path, const json& body) {
  return send(server, "POST", path, std::pair{std::string("application/json"), body.dump()});
}

// Success needs both a 2xx status and an integer "code" of 0. A 200 reply of {"code": 102,
// "message": "x"} fails with "x"; with "code" missing and no text "message" it fails with the
// general text.
base::Result<json> ragflow_reply(const net::HttpResponse& response) {
  if (response.status < 200 || response.status > 299) {
    return base::fail(std::string(kRagflowHttpFailedPrefix) + std::to_string(response.status));
  }
  auto value = base::parse_json_strict(response.body);
  if (!value) return base::fail(std::string(kRagflowInvalidReplyPrefix) + value.error().message);
  const json& reply = *value;
  if (reply.is_object()) {
    const json* code = base::find_member(reply, "code");
    if (code != nullptr && base::json_integer<std::int64_t>(*code) == std::optional<std::int64_t>(0)) {
      return std::move(value).value();
    }
    if (const std::string* message = base::member_text(reply, "message")) return base::fail(*message);
  }
  return base::fail(std::string(kRagflowErrorText));
}

base::Result<json> ragflow_list_datasets(const RagflowServer& server) {
  // Asks for a single page, so at most the hundred most recently updated datasets are requested.
  TRY_ASSIGN(const json envelope, ragflow_get(server, "/datasets?page=1&page_size=100&orderby=update_time&desc=true"));
  json out = json::array();
  // A reply without an array here gives an empty list and not an error.
  if (const json* data = array_at(envelope, json::json_pointer("/data"))) {
    for (const json& element : *data) out.push_back(ragflow_dataset_record(element));
  }
  return out;
}

base::Result<json> ragflow_create_dataset(const RagflowServer& server, std::string_view name,
                                          std::string_view description) {
  json body = json::object();
  body["chunk_method"] = "general";
  body["description"] = std::string(base::trim_unicode(description));
  body["name"] = std::string(base::trim_unicode(name));
  TRY_ASSIGN(const json envelope, ragflow_post(server, "/datasets", body));
  // A reference into `envelope`, which must stay alive until the fields below are copied.
  const json& data = base::member_or_null(envelope, "data");
  json out = json::object();
  // Both counts are set here and not read from the reply, as a dataset just created holds nothing.
  out["chunkCount"] = 0;
  out["description"] = base::member_or_null(data, "description");
  out["documentCount"] = 0;
  out["id"] = base::member_or_null(data, "id");
  out["name"] = base::member_or_null(data, "name");
  return out;
}

base::Result<json> ragflow_list_documents(const fs::path& account_folder, const RagflowServer& server,
                                          std::string_view dataset_id) {
  // Checked before the request because the id also goes to `ragflow_document_record` together with
  // the account folder.
  if (!is_plain_dataset_id(dataset_id)) return base::fail(std::string(kDatasetIdInvalidText));
  // One page again: at most the hundred newest documents are requested.
  TRY_ASSIGN(const json envelope,
             ragflow_get(server, "/datasets/" + encode_path_segment(dataset_id) +
                                     "/documents?page=1&page_size=100&orderby=create_time&desc=true"));
  json out = json::array();
  if (const json* docs = array_at(envelope, json::json_pointer("/data/docs"))) {
    for (const json& element : *docs) out.push_back(ragflow_document_record(element, account_folder, dataset_id));
  }
  return out;
}

// Files are handled one after another and a failed one does not stop the rest, so `uploaded` and
// `failed` add up to the number of files given.
records::KnowledgeSyncResult ragflow_upload_files(const fs::path& account_folder, const RagflowServer& server,
                                                  std::string_view dataset_id, std::span<const fs::path> files) {
  records::KnowledgeSyncResult counts;
  // An id that would name a folder elsewhere gets no folder and no upload.
  if (!is_plain_dataset_id(dataset_id)) {
    counts.failed = files.size();
    return counts;
  }
  const fs::path folder = account_folder / "knowledge" / "originals" / fs::path(std::string(dataset_id));
  std::error_code ignored;
  // An error here is not reported on its own; whether a file succeeds is decided by its own copy
  // and upload.
  fs::create_directories(folder, ignored);
  for (const fs::path& file : files) {
    if (upload_one(folder, server, dataset_id, file)) {
      ++counts.uploaded;
    } else {
      ++counts.failed;
    }
  }
  return counts;
}

base::Result<json> ragflow_retrieval(const RagflowServer& server, const std::vector<std::string>& dataset_ids,
                                     std::string_view question) {
  json body = json::object();
  body["dataset_ids"] = dataset_ids;
  body["keyword"] = true;
  body["page"] = 1;
  // At most eight passages are requested per question, and only the first page.
  body["page_size"] = 8;
  body["question"] = std::string(base::trim_unicode(question));
  body["similarity_threshold"] = 0.2;
  body["vector_similarity_weight"] = 0.3;
  TRY_ASSIGN(const json envelope, ragflow_post(server, "/retrieval", body));
  json out = json::array();
  if (const json* chunks = array_at(envelope, json::json_pointer("/data/chunks"))) {
    for (const json& element : *chunks) out.push_back(ragflow_chunk(element));
  }
  return out;
}

// Accepts doc, docx and pdf in either letter case. A size below 2 covers both a name without an
// extension and one ending in a bare dot; a file named just ".pdf" has no extension for the
// standard library and is refused.
bool knowledge_file_kind(const fs::path& path) {
  const std::string ext = path.extension().native();
  if (ext.size() < 2 || !base::is_valid_utf8(ext)) return false;
  // The accepted names are ASCII, and no other character lower-cases to one
  // of their letters, so ASCII lower-casing decides as the full mapping.
  const std::string lower = base::ascii_lowercase(std::string_view(ext).substr(1));
  return lower == "doc" || lower == "docx" || lower == "pdf";
}

// Keeps an id to a single folder name: separators, "." and ".." would lead elsewhere. "a..b" is
// accepted, as are non-ASCII bytes, which `encode_path_segment` escapes for the URL.
bool is_plain_dataset_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
  }
  return true;
}

// Works byte by byte, with the high four bits giving the first digit: "/" is 0x2F and becomes
// "%2F", and "é" becomes "%C3%A9".
std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (base::is_ascii_alnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::string mask_api_key(std::string_view key) {
  constexpr std::size_t kHead = 5;
  constexpr std::size_t kTail = 4;
  // Shown parts never cover more of the key than the mask hides.
  if (key.size() < 2 * (kHead + kTail)) return std::string(kKeyMask);
  return std::string(base::utf8_prefix(key, kHead)) + std::string(kKeyMask) +
         std::string(base::utf8_suffix(key, kTail));
}

// An unreadable store and a missing key both give the default state; the reason is not passed on.
records::KnowledgeCredentialState knowledge_credential_state(os::CredentialStore& keys) {
  auto key = ragflow_api_key(keys);
  if (!key) return {};
  return {.configured = true, .masked = mask_api_key(*key)};
}

base::Result<records::KnowledgeCredentialState> ragflow_set_api_key(os::CredentialStore& keys, std::string_view key) {
  // A blank key is a request to delete the stored one, and surrounding space is never stored.
  const std::string_view trimmed = base::trim_unicode(key);
  if (trimmed.empty()) {
    // The state read back below tells whether a key is still there.
    static_cast<void>(keys.remove(kRagflowKeyService, kRagflowKeyUser));
  } else if (auto written = keys.write(kRagflowKeyService, kRagflowKeyUser, trimmed); !written) {
    return base::fail(std::string(kRagflowKeyNotSavedPrefix) + written.error().message);
  }
  // Read back from the store and not built from the argument, so the answer reflects what was
  // really kept.
  return knowledge_credential_state(keys);
}

}  // namespace zelqa::knowledge
