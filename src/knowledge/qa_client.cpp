/*
 * Turns an action name and a JSON body into one hub request, sends it for the signed-in account
 * and reduces the outcome to a JSON value or a fixed error text. `qa_sessions_request` checks the
 * body and builds the request; `qa_blocking_actions` calls it before authorizing, so a bad body
 * costs no sign-in work, and again before sending. The account's references are taken before the
 * send and compared after it, and only then does `qa_server_error` judge the reply. "local_drafts"
 * and "image" leave this path early, for the journals on disk and a callback of the services.
 */
#include "knowledge/qa_client.h"

#include <array>
#include <utility>

#include "account/hub_address.h"
#include "base/ascii.h"
#include "base/json_strict.h"
#include "base/url.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "knowledge/qa_checkpoints.h"
#include "net/http_client.h"

namespace zelqa::knowledge {
namespace {

constexpr std::string_view kImageProxyPath = "/api/figures/proxy";
// A session's detail carries its messages with their source blocks.
constexpr std::size_t kReplyBytes = 64u << 20;

auto fail_with(std::string_view text) { return base::fail(std::string(text)); }

// A member's text, or "" when it is missing or not a text.
std::string text_member(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return {};
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike `text_member`, this tells a missing member (null) from one of the wrong type. The pointer
// leads into `body`, which must outlive it.
const nlohmann::json* find_member(const nlohmann::json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "你好" has 6 bytes and counts
// 2. The text has to be valid UTF-8 for the count to mean anything.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Each input character is handled once, so the "&" of an inserted entity is not escaped again:
// "a<b" gives "a&lt;b". The apostrophe stays as it is, which suits element text but not a
// single-quoted attribute.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

base::Result<QaRequest> message_request(const nlohmann::json& body) {
  const std::string role = text_member(body, "role");
  std::string text = text_member(body, "text");
  // This limit is in bytes, whereas a question's is in characters.
  if ((role != "user" && role != "assistant") || text.size() > kQaMessageTextBytes) {
    return fail_with(kQaMessageInvalidText);
  }
  nlohmann::json blocks = nlohmann::json::array();
  // A missing member means no blocks, but an explicit null is taken as given and refused below,
  // because it is not an array.
  if (const nlohmann::json* given = find_member(body, "blocks")) blocks = *given;
  // The blocks are measured in serialized form and before the text block is added, so that block
  // does not count towards the limit.
  if (!blocks.is_array() || blocks.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() > kQaBlocksBytes) {
    return fail_with(kQaBlocksTooLargeText);
  }
  // An assistant's text is also put first among the blocks as escaped HTML; a user's text travels
  // in "text" alone. The block is built before `text` is moved into the request.
  if (role == "assistant" && !text.empty()) {
    blocks.insert(blocks.begin(),
                  nlohmann::json{{"type", "text"},
                                 {"html", "<div data-zelqa-markdown=\"1\" style=\"white-space:pre-wrap\">" +
                                              escape_html(text) + "</div>"}});
  }
  TRY_ASSIGN(const std::string id, qa_session_id(body, "id"));
  return QaRequest{"/api/sessions/" + id + "/messages", "POST",
                   nlohmann::json{{"role", role}, {"text", std::move(text)}, {"blocks", std::move(blocks)}}};
}

base::Result<QaRequest> question_request(std::string_view action, const nlohmann::json& body) {
  const std::string given = text_member(body, "question");
  const std::string_view question = base::trim_unicode(given);
  // The trimmed text is both what is counted and what is sent, so a question of blanks is refused
  // as empty.
  if (question.empty() || scalar_count(question) > kQaQuestionCharacters) return fail_with(kQaQuestionLengthText);
  TRY_ASSIGN(std::string request_id, qa_request_id(body));
  nlohmann::json sent{{"question", question}, {"use_llm", action == "chat"}, {"request_id", std::move(request_id)}};
  // A missing or null session id leaves "session_id" out; any other value must be a UUID, or the
  // whole question is refused.
  if (const nlohmann::json* session = find_member(body, "sessionId"); session != nullptr && !session->is_null()) {
    TRY_ASSIGN(sent["session_id"], qa_session_id(body, "sessionId"));
  }
  return QaRequest{"/api/qa/" + std::string(action), "POST", std::move(sent)};
}

// The cast matters where `char` is signed: without it bytes from 0x80 up would be negative, pass
// the comparison and be trimmed off.
bool c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// `reference` resolved against the hub address (whose path is "/"), for the
// forms an answer's image link takes: absolute, scheme-relative, path-absolute
// and relative.
base::Result<base::Url> resolve_against_hub(const base::Url& hub, std::string_view reference) {
  while (!reference.empty() && c0_or_space(reference.front())) reference.remove_prefix(1);
  while (!reference.empty() && c0_or_space(reference.back())) reference.remove_suffix(1);
  // An absolute reference is returned with its own host, so the caller has to compare the origin.
  if (auto absolute = base::Url::parse(reference)) return absolute;
  const std::string origin = hub.scheme() + "://" + hub.host() +
                             (hub.port() ? ":" + std::to_string(*hub.port()) : std::string());
  std::string joined;
  // Tested before the single slash, which "//host/x" would match as well and so be taken for a
  // path on the hub.
  if (reference.starts_with("//")) {
    joined = hub.scheme() + ":" + std::string(reference);
  } else if (reference.starts_with("/")) {
    joined = origin + std::string(reference);
  } else {
    // The hub's path is "/", so "api/figures/proxy?x=1" simply follows the origin and a slash.
    joined = origin + "/" + std::string(reference);
  }
  return base::Url::parse(joined);
}

base::Result<QaRequest> image_request(const nlohmann::json& body, std::string_view hub_address) {
  TRY_ASSIGN(const std::string hub_text, account::validate_service_address(hub_address));
  auto hub = base::Url::parse(hub_text);
  const nlohmann::json* url = find_member(body, "url");
  if (!hub || url == nullptr || !url->is_string()) return fail_with(kQaImageUrlInvalidText);
  auto resolved = resolve_against_hub(*hub, url->get_ref<const std::string&>());
  if (!resolved) return fail_with(kQaImageUrlInvalidText);
  // Compares parsed parts, not a text prefix, so a host that merely begins with the hub's name
  // does not match.
  const bool same_origin =
      resolved->scheme() == hub->scheme() && resolved->host() == hub->host() && resolved->port() == hub->port();
  // Besides the origin, the link must have exactly the proxy path and a query, and neither user
  // name, password nor fragment.
  if (!same_origin || resolved->path() != kImageProxyPath || !resolved->username().empty() ||
      !resolved->password().empty() || resolved->fragment() || !resolved->query()) {
    return fail_with(kQaImageSourceUnsupportedText);
  }
  // Rebuilt from the constant path and the link's query, so nothing else of the link goes into the
  // request.
  return QaRequest{std::string(kImageProxyPath) + "?" + *resolved->query(), "GET", std::nullopt};
}

const nlohmann::json* error_object(const nlohmann::json& reply) {
  const nlohmann::json* error = find_member(reply, "error");
  return error != nullptr && error->is_object() ? error : nullptr;
}

// The code keeps the case it was sent in; callers that want to ignore case fold it themselves.
std::string error_code(const nlohmann::json& reply) {
  const nlohmann::json* error = error_object(reply);
  return error ? text_member(*error, "code") : std::string();
}

// True only for a boolean false: a missing member, null, 0 or the text "false" does not count, so
// replies without the flag are not taken as failures.
bool is_json_false(const nlohmann::json& reply, std::string_view key) {
  const nlohmann::json* value = find_member(reply, key);
  return value != nullptr && value->is_boolean() && !value->get<bool>();
}

}  // namespace

// Parsing an id and writing it back gives one spelling per id, on which the request paths and the
// session comparison of the drafts rely.
std::optional<std::string> qa_canonical_uuid(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  auto uuid = base::Uuid::parse(value.get_ref<const std::string&>());
  if (!uuid) return std::nullopt;
  return uuid->to_string();
}

base::Result<std::string> qa_request_id(const nlohmann::json& body) {
  const nlohmann::json* id = find_member(body, "requestId");
  auto canonical = id ? qa_canonical_uuid(*id) : std::nullopt;
  if (!canonical) return fail_with(kQaRequestIdInvalidText);
  return std::move(*canonical);
}

// `key` varies with the action: questions name the session in "sessionId", the session actions,
// messages and drafts in "id". A missing id and a malformed one get the same text.
base::Result<std::string> qa_session_id(const nlohmann::json& body, std::string_view key) {
  const nlohmann::json* id = find_member(body, key);
  auto canonical = id ? qa_canonical_uuid(*id) : std::nullopt;
  if (!canonical) return fail_with(kQaSessionIdInvalidText);
  return std::move(*canonical);
}

// Has no side effects, so it also serves as a plain check of the body. `hub_address` is read for
// "image" alone and may be empty for the other actions.
base::Result<QaRequest> qa_sessions_request(std::string_view action, const nlohmann::json& body,
                                            std::string_view hub_address) {
  if (action == "list") return QaRequest{"/api/sessions", "GET", std::nullopt};
  if (action == "create") {
    // A title that is missing or not a text gives the default one; a long title is cut to the
    // limit instead of being refused.
    const nlohmann::json* given = find_member(body, "title");
    const std::string title = given != nullptr && given->is_string()
                                  ? std::string(base::utf8_first_characters(given->get_ref<const std::string&>(),
                                                                            kQaTitleCharacters))
                                  : std::string(kQaDefaultTitle);
    return QaRequest{"/api/sessions", "POST", nlohmann::json{{"title", title}}};
  }
  if (action == "detail" || action == "delete") {
    TRY_ASSIGN(const std::string id, qa_session_id(body, "id"));
    return QaRequest{"/api/sessions/" + id, action == "detail" ? "GET" : "DELETE", std::nullopt};
  }
  if (action == "message") return message_request(body);
  if (action == "chat" || action == "search") return question_request(action, body);
  if (action == "image") return image_request(body, hub_address);
  return fail_with(kQaUnsupportedActionText);
}

// Expects the error object itself, not the reply around it. An unknown code gives the retry text
// unless "retryable" is explicitly false.
std::string qa_error_code_text(const nlohmann::json& error) {
  const std::string code = base::ascii_uppercase(text_member(error, "code"));
  if (code == "TIMEOUT") return std::string(kQaTimeoutText);
  if (code == "FORBIDDEN") return std::string(kQaForbiddenText);
  if (code == "UNAUTHORIZED") return std::string(kQaUnauthorizedText);
  if (code == "UPSTREAM_DOWN" || code == "UPSTREAM_ERROR") return std::string(kQaUnavailableText);
  if (code == "QUERY_CANCELLED") return std::string(kQaCancelledText);
  if (code == "INVALID_CITATION") return std::string(kQaInvalidCitationText);
  if (code == "BALANCE_INSUFFICIENT") return std::string(kQaBalanceText);
  return std::string(is_json_false(error, "retryable") ? kQaFailedFinalText : kQaFailedRetryText);
}

// Error codes are looked at before the status: a 200 whose error code is "timeout" gives the
// timeout text, not a result. Codes not handled here fall through to the status.
base::Result<nlohmann::json> qa_server_error(int status, const nlohmann::json& reply) {
  const std::string code = error_code(reply);
  const std::string upper = base::ascii_uppercase(code);
  if (status == 402 || code == "BALANCE_INSUFFICIENT") return fail_with(kQaBalanceText);
  if (upper == "QUERY_CANCELLED") return fail_with(kQaCancelledText);
  if (upper == "TIMEOUT" || upper == "UPSTREAM_DOWN" || upper == "UPSTREAM_ERROR" || upper == "INVALID_CITATION") {
    // The pointer cannot be null here: a code that is not empty comes only from an error object.
    return base::fail(qa_error_code_text(*error_object(reply)));
  }
  if (status >= 200 && status <= 299) {
    // A 2xx reply can still report failure: {"ok": false} with status 200 is an error, while a
    // reply with neither flag is passed on whole.
    if (is_json_false(reply, "ok") || is_json_false(reply, "success")) return fail_with(kQaNotCompletedText);
    return reply;
  }
  switch (status) {
    case 401: return fail_with(kQaUnauthorizedText);
    case 403: return fail_with(kQaForbiddenText);
    case 404: return fail_with(kQaSessionGoneText);
    case 502:
    case 503:
    case 504: return fail_with(kQaUpdatingText);
    default: return fail_with(kQaNotCompletedText);
  }
}

// The closures hold their own copies of the context pointer and the path, so the account can
// outlive the caller's. The context must not be null, as both dereference it when called.
QaAccount QaAccount::of(std::shared_ptr<account::AccountContext> context, std::filesystem::path account_home) {
  QaAccount account;
  account.authorize = [context, account_home] { return account::ensure_qa_authorization(*context, account_home); };
  account.refs = [context, account_home] { return account::hub_account_refs(*context, account_home); };
  return account;
}

base::Result<void> qa_same_login(const QaAccount& account, const account::HubAccountRefs& before) {
  // References that cannot be read now fail the check too, so an unknown sign-in is not taken for
  // the same one.
  TRY_ASSIGN(const account::HubAccountRefs now, account.refs());
  if (now != before) return fail_with(kQaLoginChangedText);
  return base::ok();
}

base::Result<nlohmann::json> qa_blocking_actions(const QaClientServices& services, std::string_view action,
                                                 const nlohmann::json& body) {
  if (action == "local_drafts") {
    // Drafts come from the local disk, yet still require a valid sign-in.
    TRY(services.account.authorize());
    return qa_local_drafts(services.account_home, body);
  }
  const std::string hub_config = action == "image" ? account::read_hub_config(services.account_home) : std::string();
  // The result is dropped: this run rejects an unknown action or a bad body before any
  // authorization or delete confirmation.
  TRY(qa_sessions_request(action, body, hub_config));
  TRY(services.account.authorize());
  // Without a confirmation callback nothing is deleted; its absence counts as a refusal.
  if (action == "delete" && !(services.confirm_delete && services.confirm_delete())) {
    return fail_with(kQaDeleteDeclinedText);
  }

  TRY_ASSIGN(const QaRequest request, qa_sessions_request(action, body, hub_config));
  // Authorized again because the confirmation may have taken a while; the request uses these
  // credentials, not those of the first call.
  TRY_ASSIGN(const account::HubCredentials credentials, services.account.authorize());
  TRY_ASSIGN(const account::HubAccountRefs before, services.account.refs());
  if (!net::http_transport_ready()) return fail_with(kQaClientUnavailableText);
  if (action == "image") {
    if (!services.image) return fail_with(kQaImageSourceUnsupportedText);
    // `before` goes along so that the callback can make the same sign-in comparison, which this
    // path does not reach.
    return services.image(QaImageCall{request, body, credentials, before});
  }

  TRY_ASSIGN(const std::string hub, account::validate_service_address(credentials.hub));
  net::HttpRequest http;
  http.method = request.method;
  http.url = hub + request.path;
  http.headers = {{"Authorization", "Bearer " + credentials.token}};
  if (request.body) {
    http.headers.emplace_back("Content-Type", "application/json");
    http.body = request.body->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  http.connect_timeout = services.settings.connect_timeout;
  http.total_timeout = action == "chat" ? services.settings.chat_total_timeout : services.settings.total_timeout;
  http.use_proxy = false;
  // A redirect is not followed, so the access token goes to the validated hub address and nowhere
  // else.
  http.follow_redirects = false;
  http.max_response_bytes = kReplyBytes;
  auto answer = net::http_send(http);
  if (!answer) {
    // A request the client cannot even build is a client that cannot be made.
    return fail_with(answer.error().kind == net::HttpErrorKind::setup ? kQaClientUnavailableText : kQaNoAnswerText);
  }
  // Parsed whatever the status, because error replies carry their code in the body. A 503 with an
  // HTML page therefore ends here with the invalid-reply text.
  auto reply = base::parse_json_strict(answer->body, {}, base::RepeatedKeys::Last);
  if (!reply) return fail_with(kQaReplyInvalidText);

  // A reply that belongs to another sign-in than the one that asked is dropped.
  TRY(qa_same_login(services.account, before));
  TRY_ASSIGN(nlohmann::json value, qa_server_error(answer->status, *reply));
  if (action == "delete") {
    // Cannot fail at this point, since building the request already accepted the same id.
    TRY_ASSIGN(const std::string session_id, qa_session_id(body, "id"));
    // Without an image store there is nothing to remove.
    const bool removed = !services.mark_session_deleted || services.mark_session_deleted(session_id).has_value();
    // The hub has deleted the session by now, so a failure to mark its images is reported in the
    // reply rather than failing the action. A reply that is not an object is returned unchanged.
    if (value.is_object()) value["imagesRemoved"] = removed;
  }
  return value;
}

}  // namespace zelqa::knowledge
