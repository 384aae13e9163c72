/*
 * Runs an HTTP/1.1 server on one background thread, with a coroutine for the listener and one per
 * connection. A request is read, its multipart body split into parts, and then logged under the
 * mutex; a scripted reply for its method and path wins, otherwise the built-in routes answer from
 * the in-memory datasets, documents and chunks. Delay, hold, drop and the write happen after the
 * lock is released. Test threads reach the same scripts, log and stores through public methods
 * that take the same mutex. Destroying the peer stops the loop and joins the thread before that
 * state goes away.
 */
#include "peers/ragflow_peer.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/uuid.h"

namespace zelqa::peers {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
// Results arrive as a tuple led by the error code, so a closed connection or a failed accept is a
// value to test, not an exception leaving a detached coroutine.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// 64 << 20 is 67,108,864 bytes. A larger body makes the read fail, which ends the connection with
// neither a reply nor a log entry.
constexpr std::uint64_t kRequestBodyLimit = 64u << 20;

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values other than EOF, so bytes above 127 go through
    // unsigned char first.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The value of `name="..."` in a header value.
std::string parameter(std::string_view header, std::string_view name) {
  const std::string key = std::string(name) + "=\"";
  auto at = header.find(key);
  // Skips matches that are the tail of a longer name. In `form-data; filename="a.txt";
  // name="file"` the first `name="` sits inside `filename="`, preceded by 'e'; the second follows
  // a space and is taken.
  while (at != std::string_view::npos && at > 0 && header[at - 1] != ' ' && header[at - 1] != ';') {
    at = header.find(key, at + 1);
  }
  if (at == std::string_view::npos) return {};
  const auto start = at + key.size();
  const auto end = header.find('"', start);
  return std::string(header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// Collects parts in body order up to the first malformed spot. A part counts once a further
// delimiter follows it, so a truncated last part is left out. Other content types give an empty
// list.
std::vector<RagflowUpload> multipart_parts(std::string_view content_type, std::string_view body) {
  std::vector<RagflowUpload> parts;
  const auto at = content_type.find("boundary=");
  if (!content_type.starts_with("multipart/form-data") || at == std::string_view::npos) return parts;
  // The boundary is the rest of the header value as it stands, so it must be the last parameter
  // and unquoted.
  const std::string delimiter = "--" + std::string(content_type.substr(at + 9));
  auto pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;
    if (body.substr(pos, 2) != "\r\n") break;
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) break;
    // The line break before a delimiter belongs to the delimiter, not to the content: "hi", CRLF,
    // "--B" yields "hi". For an empty part, next equals head_end + 4 and the content has length 0.
    const auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) break;
    RagflowUpload part;
    std::string_view head = body.substr(pos, head_end - pos);
    while (!head.empty()) {
      const auto line_end = head.find("\r\n");
      const std::string_view line = head.substr(0, line_end);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' ')) value.remove_prefix(1);
        if (same_name(name, "Content-Disposition")) {
          part.part_name = parameter(value, "name");
          part.file_name = parameter(value, "filename");
        } else if (same_name(name, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
      // The last header line has no line break inside head. Without this exit, npos + 2 would wrap
      // round to 1 and the loop would crawl on through the same line.
      if (line_end == std::string_view::npos) break;
      head.remove_prefix(line_end + 2);
    }
    part.content = std::string(body.substr(head_end + 4, next - head_end - 4));
    parts.push_back(std::move(part));
    // Steps over the line break so that pos is on the delimiter again, where the top of the loop
    // expects it.
    pos = next + 2;
  }
  return parts;
}

std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// A path segment as the server's router reads it.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text: "%41" has size 3, so 0 + 2 < 3 holds and it
    // becomes 'A', while "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

json envelope(json data) { return json{{"code", 0}, {"data", std::move(data)}}; }

}  // namespace

std::optional<std::string> RagflowRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Names compare without regard to case, and the first of several equal headers wins.
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

std::string RagflowRequest::path() const { return target.substr(0, target.find('?')); }

nlohmann::json RagflowRequest::json() const {
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

RagflowReply RagflowReply::json(int status, const nlohmann::json& body) {
  return RagflowReply{.status = status, .body = body.dump()};
}

RagflowReply RagflowReply::text(int status, std::string body, std::string content_type) {
  return RagflowReply{.status = status, .body = std::move(body), .content_type = std::move(content_type)};
}

RagflowReply RagflowReply::error(int code, std::string message) {
  return json(200, {{"code", code}, {"message", std::move(message)}});
}

struct RagflowPeer::Impl {
  std::string api_key;
  // Declared before the acceptor, which is built on it and has to be destroyed first. The hint 1
  // fits the single thread that runs it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;

  struct Scripted {
    RagflowReply reply;
    std::size_t remaining;
  };

  // Shared by the loop thread and the test's threads. Methods ending in _locked expect the caller
  // to hold it and must not lock again, since std::mutex is not recursive. The key and port are
  // set before the thread starts.
  mutable std::mutex mutex;  // everything below
  std::map<std::pair<std::string, std::string>, std::deque<Scripted>> scripts;
  std::vector<RagflowRequest> log;
  std::vector<json> datasets;                   // newest first
  std::map<std::string, std::vector<json>> docs;  // newest first
  std::map<std::string, std::vector<json>> chunks;

  std::optional<RagflowReply> scripted_locked(const RagflowRequest& request) {
    auto found = scripts.find({request.method, request.path()});
    if (found == scripts.end() || found->second.empty()) return std::nullopt;
    Scripted& next = found->second.front();
    RagflowReply reply = next.reply;
    // Entries are used up in the order scripted. One with times 2 followed by one with times 1
    // answers requests 1 and 2, then 3; request 4 gets the server's own answer.
    if (--next.remaining == 0) found->second.pop_front();
    return reply;
  }

  bool has_dataset_locked(const std::string& id) const {
    return std::ranges::any_of(datasets, [&](const json& d) { return d.value("id", "") == id; });
  }

  // The server's own answer.
  RagflowReply serve_locked(const RagflowRequest& request) {
    // Checked before routing. A missing header is an empty optional, which differs from the
    // expected string and is refused as well.
    if (request.header("Authorization") != "Bearer " + api_key) {
      return RagflowReply::error(109, "Authentication error: API key is invalid!");
    }
    const std::string path = request.path();
    constexpr std::string_view kPrefix = "/api/v1";
    if (!path.starts_with(kPrefix)) return RagflowReply::text(404, "<html>Not Found</html>");
    const std::string route = path.substr(kPrefix.size());
    if (route == "/datasets" && request.method == "GET") return RagflowReply::json(200, envelope(datasets));
    if (route == "/datasets" && request.method == "POST") {
      const json body = request.json();
      if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
        return RagflowReply::error(101, "`name` is required");
      }
      if (body["name"].get<std::string>().empty()) return RagflowReply::error(101, "`name` is not empty!");
      json dataset{{"id", new_id()},
                   {"name", body["name"]},
                   {"description", body.value("description", json(nullptr))},
                   {"chunk_method", body.value("chunk_method", "naive")},
                   {"document_count", 0},
                   {"chunk_count", 0}};
      datasets.insert(datasets.begin(), dataset);
      return RagflowReply::json(200, envelope(dataset));
    }
    if (route == "/retrieval" && request.method == "POST") {
      const json body = request.json();
      const json ids = body.is_object() ? body.value("dataset_ids", json()) : json();
      // Has to come before the question is read: it turns away bodies that are not objects, on
      // which value() would throw.
      if (!ids.is_array() || ids.empty()) return RagflowReply::error(102, "`dataset_ids` is required.");
      const std::string question = body.value("question", "");
      json found = json::array();
      for (const json& id : ids) {
        if (!id.is_string()) continue;
        for (const json& chunk : chunks[id.get<std::string>()]) {
          // An empty question is found in any string, so it matches every chunk. Matches stop at 8
          // across all the named datasets, and the reported total counts what is returned.
          if (chunk.value("content", "").find(question) != std::string::npos && found.size() < 8) {
            found.push_back(chunk);
          }
        }
      }
      return RagflowReply::json(200, envelope(json{{"chunks", found}, {"total", found.size()}}));
    }
    // "/datasets/<id>/documents" and "/datasets/<id>/chunks".
    if (route.starts_with("/datasets/")) {
      // "/datasets/" is 10 characters. For "/datasets/a%20b/documents" rest is "a%20b/documents",
      // the id decodes to "a b" and the tail is "/documents".
      const std::string rest = route.substr(10);
      const auto slash = rest.find('/');
      if (slash == std::string::npos) return RagflowReply::text(404, "<html>Not Found</html>");
      // Decoded after the split, so an escaped slash stays part of the id.
      const std::string id = percent_decoded(rest.substr(0, slash));
      const std::string tail = rest.substr(slash);
      if (!has_dataset_locked(id)) return RagflowReply::error(102, "You don't own the dataset " + id + ". ");
      if (tail == "/documents" && request.method == "GET") {
        return RagflowReply::json(200, envelope(json{{"docs", docs[id]}, {"total", docs[id].size()}}));
      }
      if (tail == "/documents" && request.method == "POST") {
        json added = json::array();
        for (const RagflowUpload& part : request.parts) {
          if (part.part_name != "file") continue;
          json doc{{"id", new_id()},
                   {"name", part.file_name},
                   {"size", part.content.size()},
                   {"run", "UNSTART"},
                   {"progress", 0},
                   {"chunk_count", 0},
                   {"token_count", 0},
                   {"dataset_id", id},
                   {"content_type", part.content_type}};
          // Inserting at the front keeps the listing newest first, while the reply lists the
          // uploads in the order sent.
          docs[id].insert(docs[id].begin(), doc);
          added.push_back(doc);
        }
        if (added.empty()) return RagflowReply::error(101, "No file part!");
        return RagflowReply::json(200, envelope(added));
      }
      if (tail == "/chunks" && request.method == "POST") {
        const json body = request.json();
        const json ids = body.is_object() ? body.value("document_ids", json()) : json();
        if (!ids.is_array() || ids.empty()) return RagflowReply::error(102, "`document_ids` is required");
        for (const json& doc_id : ids) {
          // Reading "id" from a const json requires the key to exist, so documents a test adds
          // need one before this route is used.
          auto doc = std::ranges::find_if(docs[id], [&](const json& d) { return d["id"] == doc_id; });
          // Ids are handled in turn: an unknown one ends the request with an error, and documents
          // named before it stay marked DONE.
          if (doc == docs[id].end()) return RagflowReply::error(102, "Document not found!");
          (*doc)["run"] = "DONE";
          (*doc)["progress"] = 1;
        }
        return RagflowReply::json(200, json{{"code", 0}});
      }
    }
    return RagflowReply::text(404, "<html>Not Found</html>");
  }

  static std::string new_id() {
    std::string id = base::new_uuid_text();
    std::erase(id, '-');
    return id;
  }

  // Handles one connection until it is closed, dropped or not kept alive. Several of these
  // interleave on the loop thread, so waits must suspend and not block.
  asio::awaitable<void> serve(tcp::socket socket) {
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // Outlives the loop because a read may take in bytes of the next request; the parser holds one
    // message and is made anew each time.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kRequestBodyLimit);
      auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, parser, use_tuple);
      if (read_error) co_return;
      http::request<http::string_body> req = parser.release();
      RagflowRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      for (const auto& field : req) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = req.body();
      recorded.parts = multipart_parts(recorded.header("Content-Type").value_or(""), recorded.body);
      RagflowReply reply;
      {
        std::lock_guard lock(mutex);
        // Logged before an answer is chosen, so scripted, refused and dropped requests are
        // recorded too, and a client that has its answer can already find its request in the log.
        log.push_back(recorded);
        auto scripted = scripted_locked(recorded);
        // A scripted reply bypasses serve_locked entirely: no key check, and no change to the
        // stored datasets or documents.
        reply = scripted ? std::move(*scripted) : serve_locked(recorded);
      }
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
        co_await timer.async_wait(use_tuple);
      }
      // Polls every 10 ms because a blocking wait on the future would stop the only loop thread,
      // and with it the other connections.
      while (reply.hold.valid() && reply.hold.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
        co_await timer.async_wait(use_tuple);
      }
      boost::system::error_code ignored;
      if (reply.drop) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply.status));
      head += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", reply.content_type, reply.body.size());
      for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
      head += req.keep_alive() ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
      // The joined string is a temporary that lives until the whole co_await expression ends, so
      // the buffer stays valid during the write.
      auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(head + reply.body), use_tuple);
      if (write_error || !req.keep_alive()) {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(use_tuple);
      if (error) co_return;
      // Spawned separately so that a delayed or held reply does not keep new connections from
      // being accepted.
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }
};

RagflowPeer::RagflowPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

base::Result<std::unique_ptr<RagflowPeer>> RagflowPeer::start(std::string api_key) {
  auto impl = std::make_unique<Impl>();
  impl->api_key = std::move(api_key);
  boost::system::error_code ec;
  // Port 0 lets the system pick a free port, which can be read back after bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec && ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) {
    ec = boost::system::error_code(errno, boost::system::system_category());
  }
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("RAGFlow peer cannot listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  // Queued before the thread starts: run() returns at once when it has no work. The raw pointer
  // stays good because moving the unique_ptr leaves the Impl in place.
  asio::co_spawn(raw->ioc, raw->accept_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<RagflowPeer>(new RagflowPeer(std::move(impl)));
}

// The thread uses Impl and must be joined before impl_ is freed; destroying a joinable std::thread
// would also terminate the process.
RagflowPeer::~RagflowPeer() {
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string RagflowPeer::address() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void RagflowPeer::script(std::string method, std::string path, RagflowReply reply, std::size_t times) {
  std::lock_guard lock(impl_->mutex);
  // The path is matched as sent, without percent-decoding.
  impl_->scripts[{std::move(method), std::move(path)}].push_back({std::move(reply), times});
}

std::string RagflowPeer::add_dataset(const nlohmann::json& dataset) {
  std::lock_guard lock(impl_->mutex);
  json stored = dataset;
  if (!stored.contains("id")) stored["id"] = Impl::new_id();
  impl_->datasets.insert(impl_->datasets.begin(), stored);
  return stored["id"].is_string() ? stored["id"].get<std::string>() : std::string();
}

void RagflowPeer::add_document(std::string_view dataset_id, const nlohmann::json& document) {
  std::lock_guard lock(impl_->mutex);
  // Appended, unlike uploads, so a test adds documents in the order they should be listed.
  impl_->docs[std::string(dataset_id)].push_back(document);
}

void RagflowPeer::add_chunk(std::string_view dataset_id, const nlohmann::json& chunk) {
  std::lock_guard lock(impl_->mutex);
  impl_->chunks[std::string(dataset_id)].push_back(chunk);
}

nlohmann::json RagflowPeer::documents(std::string_view dataset_id) const {
  std::lock_guard lock(impl_->mutex);
  const auto found = impl_->docs.find(std::string(dataset_id));
  // Uses find, not operator[], so asking about an unknown dataset gives an empty array and creates
  // no entry.
  return found == impl_->docs.end() ? json::array() : json(found->second);
}

std::vector<RagflowRequest> RagflowPeer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

void RagflowPeer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

}  // namespace zelqa::peers
