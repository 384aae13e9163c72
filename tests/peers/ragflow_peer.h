// A small RAGFlow server on 127.0.0.1 for the knowledge-base tests. It speaks
// the HTTP API as the client uses it: the bearer key is checked on every
// request; datasets are listed and created; multipart uploads become
// documents, which a parse request marks parsed; a retrieval answers the
// chunks of the named datasets whose content holds the question. Errors come
// as the server gives them: an envelope with a non-zero `code` and a
// `message`. A test can script any route's next answers (status, body,
// delay, a dropped connection) and reads back every request received, with
// the uploaded file part taken apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::peers {

struct RagflowUpload {
  std::string part_name;
  std::string file_name;
  std::string content_type;
  std::string content;
};

struct RagflowRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The parts of a multipart body, in order.
  std::vector<RagflowUpload> parts;

  std::optional<std::string> header(std::string_view name) const;
  // The path without its query.
  std::string path() const;
  // The body as JSON, or null when it is not JSON.
  nlohmann::json json() const;
};

struct RagflowReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Waited before anything is sent.
  std::chrono::milliseconds delay{0};
  // After the delay the connection is closed without an answer.
  bool drop = false;
  // When valid, the answer waits until it is ready: a test releases a reply
  // at the point of its choosing (the peer keeps serving others meanwhile).
  std::shared_future<void> hold;

  static RagflowReply json(int status, const nlohmann::json& body);
  static RagflowReply text(int status, std::string body, std::string content_type = "text/html");
  // An envelope {"code": code, "message": message} with status 200.
  static RagflowReply error(int code, std::string message);
};

class RagflowPeer {
 public:
  // Listens on 127.0.0.1 (any free port) and serves until destroyed; every
  // request must carry "Authorization: Bearer <api_key>".
  static base::Result<std::unique_ptr<RagflowPeer>> start(std::string api_key);
  ~RagflowPeer();
  RagflowPeer(const RagflowPeer&) = delete;
  RagflowPeer& operator=(const RagflowPeer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string address() const;

  // The next `times` requests of that method and path (without query) get
  // `reply` instead of the server's own answer.
  void script(std::string method, std::string path, RagflowReply reply, std::size_t times = 1);

  // Adds a dataset as the server would hold it; answers its id.
  std::string add_dataset(const nlohmann::json& dataset);
  // Adds a document to a dataset as the server lists it.
  void add_document(std::string_view dataset_id, const nlohmann::json& document);
  // Adds a chunk that a retrieval over its dataset finds when its content
  // holds the question.
  void add_chunk(std::string_view dataset_id, const nlohmann::json& chunk);
  // The documents of a dataset as the server holds them.
  nlohmann::json documents(std::string_view dataset_id) const;

  std::vector<RagflowRequest> requests() const;
  void clear_requests();

 private:
  struct Impl;
  explicit RagflowPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelqa::peers
