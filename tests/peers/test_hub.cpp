/*
 * Plays the account hub over HTTP on a loopback port, with one thread running an io_context and a
 * coroutine for each connection. A request is read by serve, turned into a HubRequest and passed
 * to decide, which takes the next scripted reply or the hub's own answer and logs the request;
 * serve then sends, delays, cuts or drops the result. The tests steer it from their threads
 * through TestHub, and the mutex guards the accounts, tokens, scripts and log that both sides
 * touch. Listening and the open sockets belong to the hub's thread, so set_running posts its work
 * there and waits.
 */
#include "peers/test_hub.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/time_text.h"
#include "base/uuid.h"
#include "peers/hub_memory_routes.h"
#include "peers/hub_model_service.h"
#include "peers/hub_qa_routes.h"
#include "peers/model_scenario.h"

namespace zelqa::peers {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Above the model bridge's own limit on what it passes on.
constexpr std::uint64_t kRequestBodyLimit = 16u << 20;

using json = nlohmann::json;
// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so a broken connection is an ordinary branch.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Changes ASCII letters only, whatever the locale, which is enough for header names.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Wall-clock seconds since the epoch, the unit of every expires_at and sent_at below.
std::int64_t now_secs() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string random_token(std::string_view prefix) {
  std::string id = base::new_uuid_text() + base::new_uuid_text();
  std::erase(id, '-');
  return std::string(prefix) + id;
}

// "/a?b=1" gives "/a". Without a query find returns npos and the whole target is kept.
std::string path_of(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

std::string reason_of(int status) {
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  return reason.empty() ? std::string("Status") : std::string(reason);
}

}  // namespace

HubReply HubReply::json(int status, const nlohmann::json& body) {
  HubReply r;
  r.status = status;
  r.body = body.dump();
  return r;
}

HubReply HubReply::text(int status, std::string body, std::string content_type) {
  HubReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

// Nothing is sent: serve waits for `delay`, then closes the connection. The log shows status 0 for
// such a request.
HubReply HubReply::dropped(std::chrono::milliseconds delay) {
  HubReply r;
  r.drop = true;
  r.delay = delay;
  return r;
}

// The `builtin` mark makes decide put the hub's own answer in place of this one and add `delay` to
// it.
HubReply HubReply::late(std::chrono::milliseconds delay) {
  HubReply r;
  r.builtin = true;
  r.delay = delay;
  return r;
}

// serve announces the full length but sends half of the body, so the client sees the connection
// end in the middle of it.
HubReply HubReply::cut(int status, const nlohmann::json& body) {
  HubReply r = json(status, body);
  r.cut_body = true;
  return r;
}

// Keeps the hub's own events and only sets the pause between them; an answer without events is not
// slowed by it.
HubReply HubReply::slow_stream(std::chrono::milliseconds gap) {
  HubReply r;
  r.builtin = true;
  r.event_gap = gap;
  return r;
}

// The hub's own event stream, broken off by send_events after half of its events.
HubReply HubReply::cut_stream() {
  HubReply r;
  r.builtin = true;
  r.cut_events = true;
  return r;
}

// Names are compared without regard to case, and the first match wins when a header is repeated.
std::optional<std::string> HubRequest::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// Text that is not JSON gives null instead of an exception, so a route can answer bad input with a
// refusal.
nlohmann::json HubRequest::json() const {
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

// The state and logic behind TestHub. Methods ending in _locked expect the caller to hold `mutex`,
// which is not recursive, so they must not call anything that locks it again. The coroutines take
// it only inside decide and hold it across no co_await.
struct TestHub::Impl {
  TestHubOptions options;
  // The connections being served; touched on the hub's thread only, and by
  // the coroutines the loop destroys with it, so declared before the loop.
  std::set<tcp::socket*> open_sockets;
  asio::io_context ioc{1};
  // Keeps the loop running while the hub is stopped and nothing else waits.
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{ioc.get_executor()};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::uint16_t port = 0;
  // While set, the hub is as if its program were not running: nothing
  // listens on its port and no open connection is answered.
  std::atomic<bool> stopped{false};

  // One queued reply and how many more requests it serves.
  struct Scripted {
    HubReply reply;
    std::size_t remaining;
  };
  struct TokenInfo {
    std::string username;
    std::int64_t expires_at;
  };

  mutable std::mutex mutex;  // everything below
  // Keyed by user name; the key and the account's own username must stay equal, which is why a
  // rename moves the entry.
  std::map<std::string, HubAccount> accounts;
  // Expired entries stay in both token maps and are refused when they are looked up.
  std::map<std::string, TokenInfo> access_tokens;
  std::map<std::string, TokenInfo> refresh_tokens;
  // Keyed by method and path without the query. Each queue is used from the front.
  std::map<std::pair<std::string, std::string>, std::deque<Scripted>> scripts;
  std::vector<HubRequest> log;
  std::vector<ModelScenario> scenarios;
  bool auth_enabled = true;
  HubQaService qa;
  HubMemoryService memory;

  // Account actions: SMS codes, phone sign-in and registration, bindings,
  // profile changes and WeChat QR flows (everything below, to the hook).
  struct SmsCode {
    std::string code;
    std::int64_t sent_at;
  };
  struct QrFlow {
    std::string mode;      // "login", "register" or "bind"
    std::string username;  // the account to bind, for "bind"
    std::int64_t expires_at;
    std::optional<std::string> scanned_by;  // the WeChat account that scanned
  };
  std::map<std::string, SmsCode> sms_codes;     // by phone
  std::map<std::string, json> profiles;          // by user name
  std::map<std::string, bool> invite_codes;      // code -> already used
  std::map<std::string, QrFlow> qr_flows;        // by state
  // Every state ever handed out, oldest first; finished and expired flows stay listed here after
  // leaving qr_flows.
  std::vector<std::string> qr_order;
  std::int64_t sms_cooldown = 60;
  std::function<void(std::string_view, std::string_view)> sms_listener;
  std::int64_t qr_lifetime = 120;
  unsigned sms_counter = 0;

  // Creates the profile when there is none and replaces a value that is not an object. Creating
  // one has an effect: "me" answers with the full user once a profile exists.
  json& profile_locked(const std::string& username) {
    json& p = profiles[username];
    if (!p.is_object()) p = json::object();
    return p;
  }

  // The user as "me" shows it with the profile members; the WeChat account
  // itself is passed on as "wechat_openid", like the hub does.
  json full_user_locked(const HubAccount& a) {
    json user = user_json(a);
    // Profile members are laid over the account's, so one with the same name, such as "role",
    // replaces it in the answer.
    for (const auto& [key, value] : profile_locked(a.username).items()) user[key] = value;
    return user;
  }

  // Signs the user in with a fresh token pair. The account must exist, since at() throws
  // otherwise.
  json full_token_reply_locked(const std::string& username) {
    const HubAccount& account = accounts.at(username);
    json reply = token_reply_locked(issue_locked(username), account);
    reply["user"] = full_user_locked(account);
    return reply;
  }

  // Searches all profiles for a text member with this value, such as the account that owns a phone
  // number. An empty result means nobody has it.
  std::string account_with_locked(std::string_view key, const std::string& value) {
    for (const auto& [name, p] : profiles) {
      auto it = p.find(key);
      if (it != p.end() && it->is_string() && it->get<std::string>() == value) return name;
    }
    return {};
  }

  static std::string text_of(const json& body, std::string_view key) {
    if (!body.is_object()) return {};
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  // Checks and uses up the code sent to `phone`.
  bool take_sms_code_locked(const std::string& phone, const std::string& code) {
    // A wrong code leaves the right one in place, so the user can try again. Using it up also ends
    // the cooldown, because the time of sending goes with the entry.
    auto it = sms_codes.find(phone);
    if (it == sms_codes.end() || it->second.code != code) return false;
    sms_codes.erase(it);
    return true;
  }

  std::string new_account_locked(std::string_view prefix) {
    HubAccount account;
    // The number is the count of accounts plus one: with one account present, the prefix
    // "phone_user_" gives "phone_user_2".
    account.username = fmt::format("{}{}", prefix, accounts.size() + 1);
    account.id = base::new_uuid_text();
    std::string name = account.username;
    accounts[name] = std::move(account);
    // Lets the first password be set through "me" without an old one.
    profile_locked(name)["has_password"] = false;
    return name;
  }

  // Answers the account routes, or nothing when the request is not one of them, and then
  // builtin_locked goes on with its own routes.
  std::optional<HubReply> account_action_locked(const HubRequest& request) {
    const std::string path = path_of(request.target);
    const std::string& method = request.method;
    const json body = request.json();
    std::string token;
    // Looked up before the route is known; null means not signed in, and each route that needs an
    // account checks it. The pointer leads into `accounts` and holds until that entry is erased.
    const HubAccount* bearer = bearer_account_locked(request, &token);

    if (path == "/api/auth/sms/send" && method == "POST") {
      const std::string phone = text_of(body, "phone");
      const std::string purpose = text_of(body, "purpose");
      // The length is counted in bytes, and the characters are not checked to be digits.
      if (phone.size() != 11 || (purpose != "login" && purpose != "register" && purpose != "bind")) {
        return refusal(422, "bad phone or purpose");
      }
      if (purpose == "bind" && bearer == nullptr) return refusal(401, "unauthorized");
      auto last = sms_codes.find(phone);
      // With a cooldown of 60 and a code sent 20 seconds ago, the answer is 429 with 40 seconds
      // left. Once the cooldown is over, a new code replaces the unused one.
      if (last != sms_codes.end() && now_secs() - last->second.sent_at < sms_cooldown) {
        const std::int64_t left = sms_cooldown - (now_secs() - last->second.sent_at);
        return HubReply::json(429, json{{"ok", false}, {"error", {{"code", "SMS_COOLDOWN"}, {"cooldown", left}}}});
      }
      // The codes follow from a counter, so they repeat from run to run. The first is 271828; the
      // fourth is 1087312 modulo 1000000, padded to "087312".
      sms_codes[phone] = {fmt::format("{:06}", (++sms_counter * 271828u) % 1000000u), now_secs()};
      // Called with the mutex held and on the hub's thread, so a listener must not call back into
      // TestHub's locking methods.
      if (sms_listener) sms_listener(phone, sms_codes[phone].code);
      return HubReply::json(200, json{{"ok", true}, {"cooldown", sms_cooldown}});
    }
    if ((path == "/api/auth/login/sms" || path == "/api/auth/register/phone") && method == "POST") {
      const std::string phone = text_of(body, "phone");
      // The code is spent before the account is looked up, so a sign-in refused for an unknown
      // phone needs a new code.
      if (!take_sms_code_locked(phone, text_of(body, "code"))) return refusal(422, "wrong code");
      std::string name = account_with_locked("phone", phone);
      if (path == "/api/auth/login/sms") {
        if (name.empty()) return refusal(401, "no account with this phone");
      } else {
        if (!name.empty()) return refusal(409, "phone already registered");
        name = new_account_locked("phone_user_");
        profile_locked(name)["phone"] = phone;
      }
      return HubReply::json(200, full_token_reply_locked(name));
    }
    if (path == "/api/auth/phone/bind" && method == "POST") {
      if (bearer == nullptr) return refusal(401, "unauthorized");
      const std::string phone = text_of(body, "phone");
      if (!take_sms_code_locked(phone, text_of(body, "code"))) return refusal(422, "wrong code");
      const std::string owner = account_with_locked("phone", phone);
      // Binding the number one already has is accepted; only another account's number conflicts.
      if (!owner.empty() && owner != bearer->username) return refusal(409, "phone in use");
      profile_locked(bearer->username)["phone"] = phone;
      return HubReply::json(200, json{{"ok", true}, {"user", full_user_locked(*bearer)}});
    }
    // Without a profile the request falls through to the plain "me" route of builtin_locked, which
    // also refuses a missing token.
    if (path == "/api/auth/me" && method == "GET" && bearer != nullptr && profiles.contains(bearer->username)) {
      return HubReply::json(200, json{{"ok", true}, {"user", full_user_locked(*bearer)}});
    }
    if (path == "/api/auth/me" && method == "PATCH") {
      if (bearer == nullptr) return refusal(401, "unauthorized");
      // A copy, because a rename below erases the entry that `bearer` points into.
      HubAccount account = *bearer;
      json& p = profile_locked(account.username);
      if (body.contains("new_password")) {
        // An account whose profile says nothing about a password counts as having one. Accounts
        // made by phone or WeChat start with false and may set one without the old.
        const bool has_password = p.value("has_password", true);
        if (has_password && text_of(body, "old_password") != account.password) return refusal(401, "wrong password");
        account.password = text_of(body, "new_password");
        p["has_password"] = true;
      }
      if (body.contains("avatar")) p["avatar"] = text_of(body, "avatar");
      if (body.contains("username")) {
        const std::string wanted = text_of(body, "username");
        if (wanted.empty()) return refusal(422, "empty user name");
        // Sending one's present name is no conflict.
        if (wanted != account.username && accounts.contains(wanted)) return refusal(409, "user name taken");
        const std::string old = account.username;
        account.username = wanted;
        // Copied before the erase, which ends the life of what `p` refers to.
        json kept = p;
        accounts.erase(old);
        profiles.erase(old);
        profiles[wanted] = kept;
        // Tokens refer to their account by name, so they move with it and the user stays signed in
        // after a rename.
        for (auto& [t, info] : access_tokens) if (info.username == old) info.username = wanted;
        for (auto& [t, info] : refresh_tokens) if (info.username == old) info.username = wanted;
      }
      // Puts the changed copy back, under the new name after a rename and over the old entry
      // otherwise.
      accounts[account.username] = account;
      return HubReply::json(200, json{{"ok", true}, {"user", full_user_locked(account)}});
    }
    if (path == "/api/auth/invite/bind" && method == "POST") {
      if (bearer == nullptr) return refusal(401, "unauthorized");
      const std::string code = text_of(body, "code");
      if (code.size() != 6) return refusal(422, "bad code");
      auto it = invite_codes.find(code);
      if (it == invite_codes.end()) return refusal(404, "unknown code");
      // A used code stays in the map, so it is told apart from an unknown one: 409 here, 404
      // above.
      if (it->second) return refusal(409, "code used");
      it->second = true;
      profile_locked(bearer->username)["invite_bound"] = true;
      return HubReply::json(200, json{{"ok", true}, {"user", full_user_locked(*bearer)}});
    }
    if ((path == "/api/auth/wechat/qr" || path == "/api/auth/wechat/bind") && method == "POST") {
      QrFlow flow;
      if (path == "/api/auth/wechat/bind") {
        if (bearer == nullptr) return refusal(401, "unauthorized");
        flow.mode = "bind";
        // The flow remembers who began it, so that only this account can poll it and be bound.
        flow.username = bearer->username;
      } else {
        flow.mode = text_of(body, "mode");
        if (flow.mode != "login" && flow.mode != "register") return refusal(422, "bad mode");
      }
      // Fixed when the flow starts; a later set_qr_lifetime does not change it.
      flow.expires_at = now_secs() + qr_lifetime;
      std::string state = random_token("qr_");
      qr_flows[state] = flow;
      qr_order.push_back(state);
      // The page is WeChat's; nobody fetches it in the tests.
      const std::string url =
          fmt::format("https://open.weixin.qq.com/connect/qrconnect?appid=wx_test_hub&response_type=code"
                      "&scope=snsapi_login&state={}",
                      state);
      return HubReply::json(200, json{{"ok", true}, {"state", state}, {"qr_url", url}, {"expires_in", qr_lifetime}});
    }
    if (path.starts_with("/api/auth/wechat/qr/") && method == "GET") {
      const std::string state = path.substr(std::string_view("/api/auth/wechat/qr/").size());
      auto it = qr_flows.find(state);
      if (it == qr_flows.end()) return refusal(404, "unknown flow");
      QrFlow& flow = it->second;
      // A rename between the start and the poll also leads here, since the flow holds the old
      // name.
      if (flow.mode == "bind" && (bearer == nullptr || bearer->username != flow.username)) {
        return refusal(403, "another account");
      }
      if (now_secs() >= flow.expires_at) {
        // The expiry is reported once; the next poll finds no flow and gets 404.
        qr_flows.erase(it);
        return HubReply::json(200, json{{"ok", true}, {"status", "expired"}});
      }
      // scan_qr fills scanned_by, and the outcome is worked out by the first poll after that.
      if (!flow.scanned_by) return HubReply::json(200, json{{"ok", true}, {"status", "pending"}});
      const std::string openid = *flow.scanned_by;
      const std::string owner = account_with_locked("wechat_openid", openid);
      // `flow` refers into the map, so what is still needed is copied before the entry goes. Any
      // poll after a scan ends the flow, also one that reports a conflict.
      const QrFlow done = flow;
      qr_flows.erase(it);
      if (done.mode == "login") {
        if (owner.empty()) return HubReply::json(200, json{{"ok", true}, {"status", "not_registered"}});
        json reply = full_token_reply_locked(owner);
        reply["status"] = "confirmed";
        return HubReply::json(200, reply);
      }
      if (done.mode == "register") {
        // A WeChat account that already belongs to a user cannot register a second one.
        if (!owner.empty()) return HubReply::json(200, json{{"ok", true}, {"status", "conflict"}});
        const std::string name = new_account_locked("wechat_user_");
        profile_locked(name)["wechat_openid"] = openid;
        json reply = full_token_reply_locked(name);
        reply["status"] = "confirmed";
        return HubReply::json(200, reply);
      }
      // Binding one's own WeChat account again is confirmed; only one held by another user
      // conflicts.
      if (!owner.empty() && owner != done.username) {
        return HubReply::json(200, json{{"ok", true}, {"status", "conflict"}});
      }
      profile_locked(done.username)["wechat_openid"] = openid;
      return HubReply::json(200, json{{"ok", true}, {"status", "confirmed"},
                                      {"user", full_user_locked(accounts.at(done.username))}});
    }
    return std::nullopt;
  }

  // Adds a new pair beside those the user already holds, so several sessions can be live at once.
  // The user name is not checked here.
  HubTokens issue_locked(const std::string& username) {
    HubTokens t;
    t.token = random_token("at_");
    t.refresh_token = random_token("rt_");
    t.token_expires_at = now_secs() + options.token_lifetime.count();
    t.refresh_expires_at = now_secs() + options.refresh_lifetime.count();
    access_tokens[t.token] = {username, t.token_expires_at};
    refresh_tokens[t.refresh_token] = {username, t.refresh_expires_at};
    return t;
  }

  // The plain user, without the password and the profile members.
  static json user_json(const HubAccount& a) {
    return json{{"id", a.id}, {"username", a.username}, {"role", a.role},
                {"authorizations", a.authorizations}};
  }

  static HubReply refusal(int status, std::string_view error) {
    return HubReply::json(status, json{{"ok", false}, {"error", error}});
  }

  json token_reply_locked(const HubTokens& t, const HubAccount& account) {
    return json{{"ok", true},
                {"token", t.token},
                {"refresh_token", t.refresh_token},
                {"token_expires_at", base::format_rfc3339(t.token_expires_at)},
                {"refresh_expires_at", base::format_rfc3339(t.refresh_expires_at)},
                {"user", user_json(account)}};
  }

  // The account of a live bearer token, or nothing.
  const HubAccount* bearer_account_locked(const HubRequest& request, std::string* token_out) {
    auto header = request.header("Authorization");
    if (!header || !header->starts_with("Bearer ")) return nullptr;
    std::string token = header->substr(7);
    auto it = access_tokens.find(token);
    // A token is refused from the very second it expires. Unknown, expired and orphaned tokens all
    // give null, so a route cannot tell them apart.
    if (it == access_tokens.end() || it->second.expires_at <= now_secs()) return nullptr;
    auto account = accounts.find(it->second.username);
    if (account == accounts.end()) return nullptr;
    // Set only on success, which logout relies on to know what to erase.
    if (token_out != nullptr) *token_out = token;
    return &account->second;
  }

  // The hub's own answer to a request.
  HubReply builtin_locked(const HubRequest& request) {
    if (auto reply = account_action_locked(request)) return std::move(*reply);
    const std::string path = path_of(request.target);
    const std::string& method = request.method;
    if (path == "/api/auth/status" && method == "GET") {
      return HubReply::json(200, json{{"ok", true}, {"auth_enabled", auth_enabled}});
    }
    if (path == "/api/auth/login" && method == "POST") {
      json body = request.json();
      if (!body.is_object() || !body.contains("username") || !body["username"].is_string() ||
          !body.contains("password") || !body["password"].is_string()) {
        return refusal(400, "bad request");
      }
      auto it = accounts.find(body["username"].get<std::string>());
      // An unknown user and a wrong password get the same answer.
      if (it == accounts.end() || it->second.password != body["password"].get<std::string>()) {
        return refusal(401, "invalid credentials");
      }
      return HubReply::json(200, token_reply_locked(issue_locked(it->first), it->second));
    }
    if (path == "/api/auth/me" && method == "GET") {
      const HubAccount* account = bearer_account_locked(request, nullptr);
      if (account == nullptr) return refusal(401, "unauthorized");
      return HubReply::json(200, json{{"ok", true}, {"user", user_json(*account)}});
    }
    if (path == "/api/auth/logout" && method == "POST") {
      std::string token;
      const HubAccount* account = bearer_account_locked(request, &token);
      if (account == nullptr) return refusal(401, "unauthorized");
      // Only the access token ends here; the refresh token issued with it stays usable.
      access_tokens.erase(token);
      return HubReply::json(200, json{{"ok", true}});
    }
    if (path == "/api/auth/refresh" && method == "POST") {
      json body = request.json();
      if (!body.is_object() || !body.contains("refresh_token") || !body["refresh_token"].is_string()) {
        return refusal(400, "bad request");
      }
      auto it = refresh_tokens.find(body["refresh_token"].get<std::string>());
      if (it == refresh_tokens.end() || it->second.expires_at <= now_secs()) {
        return refusal(401, "refresh token refused");
      }
      // Copied because the erase below destroys the entry it is read from.
      const std::string username = it->second.username;
      refresh_tokens.erase(it);  // each refresh token works once
      auto account = accounts.find(username);
      if (account == accounts.end()) return refusal(401, "refresh token refused");
      return HubReply::json(200, token_reply_locked(issue_locked(username), account->second));
    }
    if (path == kHubModelsPath && method == "GET") {
      if (bearer_account_locked(request, nullptr) == nullptr) return refusal(401, "unauthorized");
      return HubReply::json(200, model_list_reply());
    }
    if (path == kHubChatPath && method == "POST") {
      if (bearer_account_locked(request, nullptr) == nullptr) return refusal(401, "unauthorized");
      const json body = request.json();
      // Scenarios are asked in the order they were added, and the first that answers wins; without
      // one the general completion is sent.
      for (const auto& scenario : scenarios) {
        if (auto reply = scenario.reply(body)) return std::move(*reply);
      }
      return chat_completion_reply(body);
    }
    {
      // The user memory and the answer images (hub_memory_routes.h).
      const HubAccount* account = bearer_account_locked(request, nullptr);
      // The service is given the account's id, not its name, so what it keeps by that id outlasts
      // a rename. Without a live token it gets nothing and decides itself.
      if (auto reply = memory.answer(request, account != nullptr ? std::optional<std::string>(account->id)
                                                                 : std::nullopt)) {
        return std::move(*reply);
      }
    }
    {
      // The question-answering service (hub_qa_routes.h).
      const HubAccount* account = bearer_account_locked(request, nullptr);
      // Admins may ask without the "qa" authorization. The service gets both facts, so it can tell
      // a caller who is not signed in from one without the right.
      const bool may_ask = account != nullptr && (account->role == "admin" ||
                                                  std::ranges::find(account->authorizations, "qa") !=
                                                      account->authorizations.end());
      if (auto reply = qa.answer(request, account != nullptr, may_ask)) return std::move(*reply);
    }
    return refusal(404, "not found");
  }

  // Chooses the reply and logs the request in one locked step, so a test that sees the request in
  // the log also sees its effects on the hub's state.
  HubReply decide(HubRequest request) {
    std::lock_guard lock(mutex);
    HubReply reply;
    auto it = scripts.find({request.method, path_of(request.target)});
    if (it != scripts.end() && !it->second.empty()) {
      Scripted& front = it->second.front();
      reply = front.reply;
      // A script for two requests answers with 2 and then 1 remaining; at 0 it leaves the queue
      // and the next one takes over.
      if (--front.remaining == 0) it->second.pop_front();
    } else {
      reply.builtin = true;
    }
    // Only the delay, the arrival hook and the two stream settings of the script survive;
    // everything else comes from the hub's own answer. A scripted 200 ms on top of a 300 ms pause
    // makes 500 ms.
    if (reply.builtin) {
      // The script's delay comes on top of the answer's own (a scenario's
      // polling pause); the answer belongs to the hub.
      auto delay = reply.delay;
      auto on_arrival = std::move(reply.on_arrival);
      auto event_gap = reply.event_gap;
      const bool cut_events = reply.cut_events;
      reply = builtin_locked(request);
      reply.delay += delay;
      reply.on_arrival = std::move(on_arrival);
      reply.event_gap = event_gap;
      reply.cut_events = cut_events;
    }
    // Taken before the request is moved into the log. The log is written before serve waits, so a
    // delayed or dropped request is visible there early.
    request.answered_status = reply.drop ? 0 : reply.status;
    log.push_back(std::move(request));
    return reply;
  }

  asio::awaitable<void> wait(std::chrono::milliseconds duration) {
    // Without a pause the coroutine goes on at once. Otherwise the timer suspends this connection
    // alone, and the thread serves the others meanwhile.
    if (duration.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(use_tuple);
  }

  // Sends the reply's events as the chunks of one answer; true when the
  // connection may serve the next request.
  asio::awaitable<bool> send_events(tcp::socket& socket, const HubReply& reply, bool keep_alive) {
    boost::system::error_code ignored;
    // A stream that will be cut must not promise to keep the connection.
    keep_alive = keep_alive && !reply.cut_events;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply.status));
    head += fmt::format("Content-Type: {}\r\nCache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n",
                        reply.content_type);
    head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    auto [head_error, head_written] = co_await asio::async_write(socket, asio::buffer(head), use_tuple);
    if (head_error) co_return false;
    for (std::size_t i = 0; i < reply.events.size(); ++i) {
      // With five events the cut comes after two; with a single event only the head is sent. The
      // closing chunk is missing, so the client can tell that the stream broke off.
      if (reply.cut_events && i == reply.events.size() / 2) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return false;
      }
      if (i > 0) co_await wait(reply.event_gap);
      const std::string& event = reply.events[i];
      // A chunk is its size in hex, a line break, the data and a line break, so an event of 26
      // bytes starts with "1a". The temporary text lives until the awaited write is done.
      auto [error, written] = co_await asio::async_write(
          socket, asio::buffer(fmt::format("{:x}\r\n{}\r\n", event.size(), event)), use_tuple);
      if (error) co_return false;
    }
    // The chunk of size zero marks the regular end of the answer.
    auto [end_error, end_written] = co_await asio::async_write(socket, asio::buffer(std::string("0\r\n\r\n")), use_tuple);
    if (end_error) co_return false;
    if (!keep_alive) socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return keep_alive;
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    // Known while it is served, so that stopping the hub can close it.
    open_sockets.insert(&socket);
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    // Takes the socket off the list on every way out, including when the coroutine is destroyed
    // together with the loop; a stale pointer would be closed by set_running.
    struct Forget {
      Impl* impl;
      tcp::socket* socket;
      ~Forget() { impl->open_sockets.erase(socket); }
    } forget{this, &socket};
    // Kept across requests, because a read may already have taken in the start of the next one.
    beast::flat_buffer buffer;
    for (;;) {
      // A long conversation's chat request (the results of many polls) is
      // well over Beast's default of 1 MiB for a request body; the model
      // bridge passes bodies of up to 8 MiB on.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kRequestBodyLimit);
      auto [read_error, read_bytes] = co_await http::async_read(socket, buffer, parser, use_tuple);
      // Covers a client that hung up, a malformed or too large request, and a socket closed by
      // set_running.
      if (read_error) co_return;
      http::request<http::string_body> req = parser.release();
      if (stopped.load()) {
        // A stopped hub answers nothing, also on a connection opened before.
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return;
      }

      HubRequest recorded;
      recorded.method = std::string(req.method_string());
      recorded.target = std::string(req.target());
      for (const auto& field : req) {
        recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      recorded.body = req.body();
      HubReply reply = decide(std::move(recorded));
      // Runs on the hub's thread after the mutex is released, so it may use TestHub's locking
      // methods, but not set_running, which waits for this same thread.
      if (reply.on_arrival) reply.on_arrival();

      co_await wait(reply.delay);
      boost::system::error_code ignored;
      if (reply.drop) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }

      // Events take the place of the body; the extra headers, the stall and the body cut apply to
      // plain answers only.
      if (!reply.events.empty()) {
        if (!co_await send_events(socket, reply, req.keep_alive())) co_return;
        continue;
      }

      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason_of(reply.status));
      // The full length is given also for a body that will be cut, which is how the client notices
      // the loss.
      head += fmt::format("Content-Type: {}\r\nContent-Length: {}\r\n", reply.content_type,
                          reply.body.size());
      for (const auto& [name, value] : reply.headers) head += fmt::format("{}: {}\r\n", name, value);
      const bool split = reply.stall_body.count() > 0 || reply.cut_body;
      const bool keep_alive = req.keep_alive() && !split;
      head += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";

      // A split body of 7 bytes goes out as 3 first; the other 4 follow after the stall, or not at
      // all when it is cut.
      const std::size_t first = split ? reply.body.size() / 2 : reply.body.size();
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(head + reply.body.substr(0, first)), use_tuple);
      if (write_error) co_return;
      if (reply.cut_body) {
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
      if (first < reply.body.size()) {
        co_await wait(reply.stall_body);
        auto [rest_error, rest] =
            co_await asio::async_write(socket, asio::buffer(reply.body.substr(first)), use_tuple);
        if (rest_error) co_return;
      }
      if (!keep_alive) {
        // Ends the sending side after the last byte, so the client reads the whole answer and then
        // the end of the connection.
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
    }
  }

  // Closes or opens the listening socket on the hub's port; on the hub's thread.
  boost::system::error_code listen() {
    boost::system::error_code ec;
    // `port` may be 0 the first time, and the system then picks one. start stores the picked port,
    // so a later call opens the same address again.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    // Not inherited by the children of the program under test (its web
    // processes), which would keep the port listening after a stop.
    if (!ec && ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC) != 0) ec = boost::system::error_code(errno, boost::system::system_category());
    // Lets the port be bound again while connections from before a stop still linger in the
    // system.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [error, socket] = co_await acceptor.async_accept(use_tuple);
      // Closing the acceptor ends the wait with an error and so this loop; set_running starts a
      // new one when the hub listens again.
      if (error) co_return;
      // Streamed answers go out event by event, as a real streaming server
      // sends them, not held back for the last segment's acknowledgement.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(ioc, serve(std::move(socket)), asio::detached);
    }
  }
};

TestHub::TestHub(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Listens before the thread exists, so a taken port is reported to the caller and clients can
// connect as soon as start returns. The coroutine is queued first and begins to run with the
// thread.
base::Result<std::unique_ptr<TestHub>> TestHub::start(const TestHubOptions& options) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->port = options.port;
  if (const auto ec = impl->listen()) return base::fail("test hub cannot listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  Impl* raw = impl.get();
  asio::co_spawn(raw->ioc, raw->accept_loop(), asio::detached);
  raw->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<TestHub>(new TestHub(std::move(impl)));
}

TestHub::~TestHub() {
  // The loop is stopped and its thread joined before the members go; coroutines that are still
  // suspended are destroyed with the io_context.
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Takes effect before it returns. It must not be called on the hub's own thread, such as from
// on_arrival or the SMS listener, because it waits for a task that this thread has to run.
base::Result<void> TestHub::set_running(bool running) {
  Impl* impl = impl_.get();
  std::promise<boost::system::error_code> done;
  auto outcome = done.get_future();
  asio::post(impl->ioc, [impl, running, &done] {
    boost::system::error_code ec;
    // Already in the wanted state; a second start would listen twice.
    if (running == !impl->stopped.load()) {
      done.set_value(ec);
      return;
    }
    // Set before the sockets are closed, so that a request already read is left unanswered too.
    impl->stopped.store(!running);
    if (running) {
      ec = impl->listen();
      if (!ec) asio::co_spawn(impl->ioc, impl->accept_loop(), asio::detached);
    } else {
      impl->acceptor.close(ec);
      boost::system::error_code ignored;
      // Closing only cancels the pending operations; the coroutines resume later and then leave
      // open_sockets, so the set does not change during this loop.
      for (tcp::socket* socket : impl->open_sockets) socket->close(ignored);
    }
    done.set_value(ec);
  });
  // Waiting here also keeps `done` alive while the task refers to it.
  const auto ec = outcome.get();
  if (ec) return base::fail("test hub cannot listen again: " + ec.message());
  return base::ok();
}

std::string TestHub::address() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }
std::uint16_t TestHub::port() const { return impl_->port; }

// Replaces an account of the same user name; its tokens stay valid, since they refer to the name.
void TestHub::add_account(HubAccount account) {
  std::lock_guard lock(impl_->mutex);
  std::string name = account.username;
  impl_->accounts[name] = std::move(account);
}

void TestHub::set_auth_enabled(bool enabled) {
  std::lock_guard lock(impl_->mutex);
  impl_->auth_enabled = enabled;
}

// Signs a user in without a request. For a name without an account the tokens are issued but
// refused when used.
HubTokens TestHub::issue_tokens(std::string_view username) {
  std::lock_guard lock(impl_->mutex);
  return impl_->issue_locked(std::string(username));
}

// Ends an access token before its time, so that a client has to refresh; refresh tokens are not
// touched.
void TestHub::revoke_token(std::string_view token) {
  std::lock_guard lock(impl_->mutex);
  impl_->access_tokens.erase(std::string(token));
}

// Scripts for the same method and path are used up in the order they were added. Give `path`
// without a query, because requests are looked up without theirs.
void TestHub::script(std::string_view method, std::string_view path, HubReply reply, std::size_t times) {
  // A count of 0 would wrap around when decide lowers it, and the script would practically never
  // end.
  if (times == 0) return;
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[{std::string(method), std::string(path)}].push_back({std::move(reply), times});
}

void TestHub::clear_script() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

void TestHub::add_scenario(ModelScenario scenario) {
  std::lock_guard lock(impl_->mutex);
  impl_->scenarios.push_back(std::move(scenario));
}

// Returns a copy, so the caller can look through it while the hub goes on logging.
std::vector<HubRequest> TestHub::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<HubRequest> TestHub::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<HubRequest> out;
  for (const auto& r : impl_->log) {
    if (path_of(r.target) == path) out.push_back(r);
  }
  return out;
}

std::size_t TestHub::count(std::string_view path) const { return requests_to(path).size(); }

// `use` runs with the mutex held, which stops the answers meanwhile; it must not call TestHub's
// other locking methods.
void TestHub::with_memory_service(const std::function<void(HubMemoryService&)>& use) {
  std::lock_guard lock(impl_->mutex);
  use(impl_->memory);
}

void TestHub::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

// Nothing once the code has been used, since a used code is erased.
std::optional<std::string> TestHub::sms_code(std::string_view phone) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->sms_codes.find(std::string(phone));
  if (it == impl_->sms_codes.end()) return std::nullopt;
  return it->second.code;
}

void TestHub::on_sms_sent(std::function<void(std::string_view phone, std::string_view code)> listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->sms_listener = std::move(listener);
}

// Applies at once to codes already sent, because the cooldown is compared with the time of sending
// at the next request.
void TestHub::set_sms_cooldown(std::chrono::seconds cooldown) {
  std::lock_guard lock(impl_->mutex);
  impl_->sms_cooldown = cooldown.count();
}

void TestHub::set_profile(std::string_view username, nlohmann::json profile) {
  std::lock_guard lock(impl_->mutex);
  impl_->profiles[std::string(username)] = std::move(profile);
}

// Null when the user has no profile, which differs from an empty one.
nlohmann::json TestHub::profile(std::string_view username) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->profiles.find(std::string(username));
  return it == impl_->profiles.end() ? nlohmann::json(nullptr) : it->second;
}

void TestHub::add_invite_code(std::string code) {
  std::lock_guard lock(impl_->mutex);
  // Adding a code again makes it unused.
  impl_->invite_codes[std::move(code)] = false;
}

void TestHub::set_qr_lifetime(std::chrono::seconds lifetime) {
  std::lock_guard lock(impl_->mutex);
  impl_->qr_lifetime = lifetime.count();
}

std::vector<std::string> TestHub::qr_states() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->qr_order;
}

// Only notes who scanned; the sign-in, registration or binding happens at the client's next poll.
// A state that is unknown or already finished is ignored.
void TestHub::scan_qr(std::string_view state, std::string_view openid) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->qr_flows.find(std::string(state));
  if (it != impl_->qr_flows.end()) it->second.scanned_by = std::string(openid);
}

}  // namespace zelqa::peers
