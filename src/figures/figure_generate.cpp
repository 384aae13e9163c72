/*
 * Edits a whole figure by chatting with the model until one complete SVG has come back. The task
 * reads the bridge's limits, swaps embedded images for tokens, then builds one growing message
 * list from the system prompt, the earlier turns and the new request. Each pass of its loop sends
 * that list and joins the answer to the text received so far; a cut-off answer adds two messages
 * and goes round again. The cancel flag and the signed-in user are looked at around every chat
 * exchange, because either can change while one is pending. Image tokens are resolved only after
 * the loop, and the final check runs on the restored text.
 */
#include "figures/figure_generate.h"

#include <utility>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "figures/drawing_actions.h"
#include "figures/figure_files.h"
#include "figures/figure_svg.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;

constexpr std::size_t kPromptLimit = 16'000;
// Skipped entries count too: 100 entries pass and 101 fail, whatever their roles.
constexpr std::size_t kHistoryMostEntries = 100;
// Compared with the serialized array, so keys, quotes and escapes count as well as the texts.
constexpr std::size_t kHistoryMostBytes = 160'000;

json chat_message(std::string_view role, std::string_view content) {
  return json{{"content", content}, {"role", role}};
}

bool is_set(const std::atomic<bool>& flag) { return flag.load(); }

// The earlier turns the editor sends, appended in order; entries that are
// not a user's or assistant's text are skipped.
base::Result<void> append_history(const json& body, json& messages) {
  const json& history = base::member_or_null(body, "history");
  // A missing history, or one that is not an array, means a first turn and is no error.
  if (!history.is_array()) return base::ok();
  // The count comes first, so the JSON text below is built for at most 100 entries.
  if (history.size() > kHistoryMostEntries) return base::fail("Figure conversation is too large");
  // Measured as sent, before anything is skipped. A text that is not UTF-8
  // is written replaced, never thrown.
  if (history.dump(-1, ' ', false, json::error_handler_t::replace).size() > kHistoryMostBytes) {
    return base::fail("Figure conversation is too large");
  }
  for (const json& entry : history) {
    const auto role = base::member_string(entry, "role");
    const json& content = base::member_or_null(entry, "content");
    // A "system" entry is dropped here, which keeps the task's own prompt the only system message.
    // The test for a missing role must stay first, since the next ones dereference it.
    if (!role || (*role != "user" && *role != "assistant") || !content.is_string()) continue;
    // Only role and text are copied; other members of an entry do not travel.
    messages.push_back(chat_message(*role, content.get_ref<const std::string&>()));
  }
  return base::ok();
}

// The first choice of an answer, or null when there is none.
const json& first_choice(const json& answer) {
  // Static, because the function returns a reference. The other result points into `answer`, which
  // must therefore outlive it.
  static const json none;
  const json& choices = base::member_or_null(answer, "choices");
  if (!choices.is_array() || choices.empty()) return none;
  return choices.front();
}

}  // namespace

FigureModelLimits FigureModelLimits::from_modes(const json& modes) {
  FigureModelLimits limits;
  if (const auto tokens =
          base::json_integer<std::uint64_t>(base::member_or_null(modes, "maxOutputTokens"))) {
    limits.max_output_tokens = *tokens;
  }
  const auto bytes =
      base::json_integer<std::uint64_t>(base::member_or_null(modes, "maxRequestBytes"));
  // Zero is treated like a missing limit and leaves the default of 1'048'576 in place.
  if (bytes && *bytes > 0) limits.max_request_bytes = static_cast<std::size_t>(*bytes);
  return limits;
}

base::Result<json> read_figure_capabilities(const FigureModelClient& client,
                                            const agent::bridge::CompanyLlm& bridge,
                                            const std::atomic<bool>& cancelled) {
  auto answer = client.exchange("GET", bridge.url + "/modes", bridge.token, nullptr, cancelled);
  if (answer) return std::move(*answer);
  // Each kind of failure gets its own text; `body` leaves the switch for the return at the end.
  switch (answer.error()) {
    case FigureExchangeFailure::cancelled:
      return base::fail(std::string(kFigureCancelledText));
    case FigureExchangeFailure::no_head:
      return base::fail("Cannot read model capabilities");
    case FigureExchangeFailure::status:
      return base::fail("Model service is unavailable; check your account");
    case FigureExchangeFailure::body:
      break;
  }
  return base::fail("Invalid model capabilities");
}

// An answer whose body broke off in transit fails here. A model text cut off at the output limit
// is different: it arrives as complete JSON and is returned as a success, for the task to
// continue.
base::Result<json> post_figure_chat(const FigureModelClient& client,
                                    const agent::bridge::CompanyLlm& bridge,
                                    const std::string& request_text,
                                    const std::atomic<bool>& cancelled) {
  auto answer = client.exchange("POST", bridge.url + "/chat/completions", bridge.token,
                                &request_text, cancelled);
  if (answer) return std::move(*answer);
  switch (answer.error()) {
    case FigureExchangeFailure::cancelled:
      return base::fail(std::string(kFigureCancelledText));
    case FigureExchangeFailure::no_head:
      return base::fail("Figure model connection interrupted");
    case FigureExchangeFailure::status:
      return base::fail("Figure model service is unavailable; your current figure is unchanged");
    case FigureExchangeFailure::body:
      break;
  }
  return base::fail("Incomplete model response");
}

// Asks the callback anew on each call and compares ids only, so other changes to the user's record
// do not stop the task. A failure of the callback itself is passed on with its own text.
base::Result<void> ensure_same_account(const FigureSignedInUser& signed_in_user,
                                       std::string_view started_by_id) {
  TRY_ASSIGN(const records::User user, signed_in_user());
  if (user.id != started_by_id) return base::fail(std::string(kFigureAccountChangedText));
  return base::ok();
}

base::Result<json> figure_generate_task(const agent::bridge::CompanyLlm& bridge, const json& body,
                                        FigureCancelFlag cancelled,
                                        const FigureSignedInUser& signed_in_user,
                                        const records::User& started_by,
                                        const FigureGenerateSettings& settings) {
  ZELQA_ASSERT(cancelled != nullptr, "a figure request always has its cancel flag");
  // The reference stays valid for the whole call because the by-value `cancelled` keeps a share of
  // the flag.
  const std::atomic<bool>& cancel = *cancelled;
  auto client = FigureModelClient::create(settings.client);
  if (!client) return base::fail("Cannot connect to model service");

  // The limits come first, before the body is looked at.
  TRY_ASSIGN(const json modes, read_figure_capabilities(*client, bridge, cancel));
  const FigureModelLimits limits = FigureModelLimits::from_modes(modes);

  const json& svg_member = base::member_or_null(body, "svg");
  // A view into `body`, not a copy; an "svg" that is no string counts as an empty figure.
  const std::string_view figure = svg_member.is_string()
                                      ? std::string_view(svg_member.get_ref<const std::string&>())
                                      : std::string_view();
  // A blank figure skips the check, so a request may start with nothing drawn.
  if (!base::is_blank(figure)) TRY(sanitize_svg(figure));
  // `hidden.svg` is what the model sees; `hidden.images` must be kept until the loop is over, to
  // put the images back.
  TRY_ASSIGN(const HiddenSvgImages hidden, hide_svg_images(figure));

  json messages = json::array({chat_message("system", kFigureEditorSystemPrompt)});
  TRY(append_history(body, messages));

  TRY_ASSIGN(const std::string_view prompt, body_text_field(body, "prompt", kPromptLimit));
  if (base::is_blank(prompt)) return base::fail("Enter a figure editing request");
  std::string request_text = "Current figure:\n";
  request_text.append(hidden.svg).append("\nRequested changes:\n").append(prompt);
  messages.push_back(chat_message("user", request_text));

  // The exchanges have no count of their own: each must pass the size budget
  // with its two added messages, and each piece must add to the text.
  std::string received;
  // Set only when the loop breaks; every other way out of the loop returns a failure.
  std::string reply_svg;
  for (;;) {
    if (is_set(cancel)) return base::fail(std::string(kFigureCancelledText));
    TRY(ensure_same_account(signed_in_user, started_by.id));
    TRY_ASSIGN(const FigureRequestBody request,
               figure_request_budget(messages, limits.max_output_tokens, limits.max_request_bytes));
    TRY_ASSIGN(const json answer, post_figure_chat(*client, bridge, request.text, cancel));
    // The flag can be set just after the answer was read, in which case the exchange still
    // succeeded.
    if (is_set(cancel)) return base::fail(std::string(kFigureCancelledText));
    TRY(ensure_same_account(signed_in_user, started_by.id));

    // `choice`, `content` and `piece` all refer into `answer`, which lives for this pass only.
    const json& choice = first_choice(answer);
    const json& content = base::member_or_null(base::member_or_null(choice, "message"), "content");
    if (!content.is_string()) return base::fail("The model did not return figure content");
    const std::string& piece = content.get_ref<const std::string&>();
    TRY(check_svg_continuation(received, piece));

    // Tried before the finish reason is read, so a complete SVG is accepted even if the answer hit
    // the limit after it. For example, "<svg><g>" is not complete, but joined with a second piece
    // "</g></svg>" it is.
    auto extracted = extract_reply_svg(received);
    if (extracted) {
      reply_svg = std::move(*extracted);
      break;
    }
    // Only an answer cut off at the output limit is continued.
    if (base::member_string(choice, "finish_reason") != "length")
      return std::unexpected(std::move(extracted).error());
    // Just the new piece is added, as the earlier ones are already in the list; adding `received`
    // would repeat them.
    messages.push_back(chat_message("assistant", piece));
    messages.push_back(chat_message("user", kFigureContinuationPrompt));
  }

  TRY_ASSIGN(std::string restored, restore_svg_images(reply_svg, hidden.images));
  // Checked after restoring, so the check covers the very text that is answered, images included.
  TRY(sanitize_svg(restored));
  if (is_set(cancel)) return base::fail(std::string(kFigureCancelledText));
  TRY(ensure_same_account(signed_in_user, started_by.id));
  return json{{"svg", restored}, {"text", restored}};
}

}  // namespace zelqa::figures
