// A stand-in for the hub's sign-in API and its model service on 127.0.0.1: it
// signs accounts in, confirms, renews and revokes tokens like the real
// service, answers chat requests (hub_model_service.h), and a test can
// script any path's next answers (status, body, delay, a dropped connection)
// and read back every request it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::peers {

using PeerHeaders = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct HubReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  PeerHeaders headers;
  // Waited before anything is sent.
  std::chrono::milliseconds delay{0};
  // After the delay, the connection is closed without an answer.
  bool drop = false;
  // After the delay, the hub answers as it would unscripted.
  bool builtin = false;
  // When set, the headers and the first half of the body go out, then the hub
  // waits this long before the rest.
  std::chrono::milliseconds stall_body{0};
  // When set, the headers (with the whole body's length) and the first half of
  // the body go out, then the connection is closed: a reply broken off mid-body.
  bool cut_body = false;
  // When not empty, the body is sent as these server-sent events instead, each
  // as one chunk of a chunked answer.
  std::vector<std::string> events;
  // The wait before each event after the first: a slow stream.
  std::chrono::milliseconds event_gap{0};
  // The connection is closed after half of the events: a stream cut off.
  bool cut_events = false;
  // Runs on the hub's thread when the scripted request has arrived, before the
  // delay and outside the hub's lock: what a test changes here happens while
  // the client waits for its answer.
  std::function<void()> on_arrival;

  static HubReply json(int status, const nlohmann::json& body);
  static HubReply text(int status, std::string body, std::string content_type = "text/html");
  static HubReply dropped(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // The hub's own answer, given late.
  static HubReply late(std::chrono::milliseconds delay);
  // A reply whose head arrives whole and whose body breaks off halfway.
  static HubReply cut(int status, const nlohmann::json& body);
  // The hub's own streamed answer, each event after the first `gap` late.
  static HubReply slow_stream(std::chrono::milliseconds gap);
  // The hub's own streamed answer, broken off after half of its events.
  static HubReply cut_stream();
};

class ModelScenario;
class HubMemoryService;

struct HubRequest {
  std::string method;
  std::string target;  // path and query as sent
  PeerHeaders headers;
  std::string body;
  int answered_status = 0;  // 0 when the connection was dropped

  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON, or null when it is not JSON.
  nlohmann::json json() const;
};

struct HubAccount {
  std::string username;
  std::string password;
  std::string id;  // a UUID
  std::string role = "user";
  std::vector<std::string> authorizations;
};

// A token pair as the hub hands it out, for tests that seed a stored session.
struct HubTokens {
  std::string token;
  std::string refresh_token;
  std::int64_t token_expires_at = 0;    // Unix seconds
  std::int64_t refresh_expires_at = 0;  // Unix seconds
};

struct TestHubOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::chrono::seconds token_lifetime{15 * 60};
  std::chrono::seconds refresh_lifetime{30 * 24 * 3600};
};

class TestHub {
 public:
  // Listens on 127.0.0.1 and serves on a thread of its own until destroyed.
  static base::Result<std::unique_ptr<TestHub>> start(const TestHubOptions& options = {});
  ~TestHub();
  TestHub(const TestHub&) = delete;
  TestHub& operator=(const TestHub&) = delete;

  // "http://127.0.0.1:<port>"
  std::string address() const;
  std::uint16_t port() const;

  // Stops the hub as if its program ended (its port refuses connections, an
  // open connection gets no answer) and starts it again on the same port
  // with all it knew. Answers once the change is made.
  base::Result<void> set_running(bool running);

  void add_account(HubAccount account);
  // What "/api/auth/status" says about `auth_enabled` (true at start).
  void set_auth_enabled(bool enabled);
  // Tokens of a signed-in account, issued as a sign-in would.
  HubTokens issue_tokens(std::string_view username);
  // Ends an access token (as its expiry would); "me" then answers 401.
  void revoke_token(std::string_view token);

  // The next `times` requests to `method` and `path` (path without query) get
  // `reply`, before any later scripted reply and before the hub's own answer.
  void script(std::string_view method, std::string_view path, HubReply reply, std::size_t times = 1);
  void clear_script();

  // Chat requests of the scenario's conversation get the scenario's answers
  // (model_scenario.h) instead of the service's own, unless a script answers
  // first; the scenario added first wins for a prompt given twice.
  void add_scenario(ModelScenario scenario);

  // Runs `use` under the hub's lock with its user memory and answer-image
  // service (hub_memory_routes.h).
  void with_memory_service(const std::function<void(HubMemoryService&)>& use);

  std::vector<HubRequest> requests() const;
  std::vector<HubRequest> requests_to(std::string_view path) const;
  std::size_t count(std::string_view path) const;
  void clear_requests();

  // Account actions: SMS codes, phone sign-in and registration, phone and
  // invitation binding, profile changes, and the WeChat QR flows.
  // The six-digit code last sent to `phone`, or nothing.
  std::optional<std::string> sms_code(std::string_view phone) const;
  // Called with the phone and the code each time the hub sends a code, on the
  // hub's thread (the program run on its own prints them).
  void on_sms_sent(std::function<void(std::string_view phone, std::string_view code)> listener);
  // How long a phone waits between two codes (60 s at start).
  void set_sms_cooldown(std::chrono::seconds cooldown);
  // Profile members of an account beside the four user members: "phone",
  // "avatar", "has_password", "wechat_openid", "invite_bound".
  void set_profile(std::string_view username, nlohmann::json profile);
  nlohmann::json profile(std::string_view username) const;
  // An invitation code the hub accepts once.
  void add_invite_code(std::string code);
  // The lifetime the hub gives new QR flows ("expires_in"; 120 s at start).
  void set_qr_lifetime(std::chrono::seconds lifetime);
  // The QR flows the hub started, newest last.
  std::vector<std::string> qr_states() const;
  // Someone scanned the flow's code with the WeChat account `openid`.
  void scan_qr(std::string_view state, std::string_view openid);

 private:
  struct Impl;
  explicit TestHub(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zelqa::peers
