/*
 * Drives one pass over the agent's interrupted turns, and the revocation of earlier ones. A pass
 * lists the pending items, keeps those of the current account, obtains a stamp for each cause,
 * gathers the state of the item's tool calls, and then either claims and resumes a workflow job or
 * asks the plug-in to continue. Account references and the agent's address are captured at the
 * start and compared again around slow steps, since a sign-in or a restart of the agent can happen
 * between them. Nothing is kept from one pass to the next.
 */
#include "agent/recovery/recovery.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "account/hub_address.h"
#include "account/hub_services.h"
#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/sha256.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "net/http_client.h"

namespace zelqa::agent::recovery {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxRecoveryTools = 128;
constexpr std::size_t kModelsBodyLimit = 1'000'000;
constexpr std::string_view kInterruptedStreamStamp = "interrupted-stream";

using base::member_or_null;

// A number held as text, such as "5", does not count, and neither do zero, negative or missing
// values.
bool positive_finite(const json& value) {
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  return std::isfinite(number) && number > 0;
}

// The hub still lets the account use one of the recovery models, asked with
// the session of the same-account check, which must not change meanwhile.
bool model_right(const RecoveryServices& services, const std::filesystem::path& root,
                 const account::HubCredentials& credentials) {
  const auto hub = account::validate_service_address(credentials.hub);
  if (!hub) return false;
  net::HttpRequest request;
  request.url = *hub + std::string(account::kHubModelsPath);
  request.headers = {{"Authorization", "Bearer " + credentials.token}};
  request.total_timeout = services.models_timeout;
  request.use_proxy = false;
  // With redirects off, the bearer token goes to the validated hub address and is not carried on
  // to another one.
  request.follow_redirects = false;
  request.max_response_bytes = kModelsBodyLimit;
  const auto response = net::http_send(request);
  if (!response || response->status < 200 || response->status > 299) return false;
  const auto models = base::parse_json_strict(response->body);
  if (!models) return false;
  // The request can last as long as `models_timeout`. If the hub or token differs by then, the
  // answer speaks for an earlier sign-in and is not used.
  const auto again = services.hub_account(root);
  if (!again || again->hub != credentials.hub || again->token != credentials.token) return false;
  return enabled_model_entry(*models);
}

// The stamps of one run, each cause looked at once.
class CauseStamps {
 public:
  CauseStamps(const RecoveryServices& services, std::filesystem::path root)
      : services_(services), root_(std::move(root)) {}

  std::optional<std::string> stamp(const std::string& cause) {
    // Two slots are enough because `run_recovery` lets only two causes through; a new cause would
    // share the stream slot and get its stamp.
    auto& slot = cause == "awaiting_funds" ? funds_ : stream_;
    // An empty outer optional means not yet asked, an empty inner one means asked and refused. A
    // refusal is therefore remembered too, and later items with the same cause do not repeat the
    // network requests in this run.
    if (!slot) slot = compute(cause);
    return *slot;
  }

 private:
  std::optional<std::string> compute(const std::string& cause) const {
    const auto credentials = services_.hub_account(root_);
    if (!credentials) return std::nullopt;
    std::optional<std::string> stamp;
    if (cause == "awaiting_funds") {
      const auto me = services_.billing(root_, "me", nullptr);
      if (!me) return std::nullopt;
      stamp = funding_stamp(*me, services_.clock->wall_now());
    } else {
      stamp = std::string(kInterruptedStreamStamp);
    }
    // The model list is asked for last, so an account without funds costs no request to the hub.
    if (!stamp || !model_right(services_, root_, *credentials)) return std::nullopt;
    return stamp;
  }

  const RecoveryServices& services_;
  const std::filesystem::path root_;
  std::optional<std::optional<std::string>> funds_;
  std::optional<std::optional<std::string>> stream_;
};

// An item without a text `reason` is a candidate; the three reasons named here each keep an item
// out of the run.
bool is_candidate(const json& item) {
  const std::string* reason = base::member_text(item, "reason");
  if (reason == nullptr) return true;
  const std::string& text = *reason;
  return text != "in_flight" && text != "budget_exhausted" && text != "request_outcome_unknown";
}

// Every verified entry is complete, or stopped with a resume candidate of the
// same call, and there is something to resume.
bool tools_ready_for_resume(const RecoverySummaries& summaries) {
  if (summaries.candidates.empty()) return false;
  for (const auto& entry : summaries.verified) {
    const std::string state = base::member_string_or(entry, "state");
    if (state == "complete") continue;
    if (state != "stopped") return false;
    const json call = member_or_null(entry, "callId");
    // With call A complete and call B stopped, a candidate for B makes the item ready; a candidate
    // for some other call does not, because B would be left unresolved.
    const bool matched = std::ranges::any_of(
        summaries.candidates, [&](const ResumeCandidate& c) { return member_or_null(c.tool, "callId") == call; });
    if (!matched) return false;
  }
  return true;
}

// The revision comes separately because a claim answers with its own, which may differ from the
// one `item` was listed with.
bool recorded_items_match(const json& items, const json& item, const json& revision) {
  if (!items.is_array()) return false;
  return std::ranges::any_of(items, [&](const json& recorded) {
    return member_or_null(recorded, "id") == member_or_null(item, "id") &&
           member_or_null(recorded, "revision") == revision &&
           member_or_null(recorded, "accountRef") == member_or_null(item, "accountRef");
  });
}

// A failed lookup of the references or the address counts as a change, so the caller stops when it
// cannot tell.
bool same_run_state(const RecoveryServices& services, const RecoveryRun& run) {
  const auto refs = services.account_refs(run.paths.root);
  if (!refs || *refs != run.refs) return false;
  const auto url = services.agent_url();
  return url && *url == run.url;
}

}  // namespace

std::optional<std::string> funding_stamp(const json& me, base::Clock::WallTime now) {
  if (!me.is_object() || member_or_null(me, "ok") == json(false)) return std::nullopt;
  bool plan_ended = false;
  if (const json ends = member_or_null(me, "plan_ends_at"); ends.is_string()) {
    const auto end = base::parse_rfc3339(ends.get<std::string>());
    const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A plan that ends exactly now has ended. A missing or unreadable end leaves the plan running,
    // so its quota still counts.
    plan_ended = end.has_value() && *end <= now_seconds;
  }
  const json team = member_or_null(me, "team");
  // One source is enough. With the plan ended, a quota of 500 and no credit, the account is not
  // funded; a credit of 3 makes it so, and so does a team's credit.
  const bool funded = positive_finite(member_or_null(me, "credit_balance")) ||
                      (!plan_ended && positive_finite(member_or_null(me, "plan_quota_remaining"))) ||
                      (team.is_object() && positive_finite(member_or_null(team, "credit_balance")));
  if (!funded) return std::nullopt;
  // The hash covers the array's text, so the order and number of its elements are part of the
  // stamp: five values, or seven with a team. Moving or adding one changes the stamp of an account
  // whose funds have not changed.
  json hashed = json::array({member_or_null(me, "tier"), member_or_null(me, "plan"), member_or_null(me, "plan_ends_at"),
                             member_or_null(me, "credit_balance"), member_or_null(me, "plan_quota_remaining")});
  if (team.is_object()) {
    hashed.push_back(member_or_null(team, "id"));
    hashed.push_back(member_or_null(team, "credit_balance"));
  }
  return base::sha256_hex(hashed.dump());
}

bool enabled_model_entry(const json& models) {
  if (!models.is_object() || member_or_null(models, "ok") != json(true)) return false;
  const json list = member_or_null(models, "models");
  if (!list.is_array()) return false;
  return std::ranges::any_of(list, [](const json& entry) {
    // Only an explicit false turns an entry off; an entry without `enabled` is still offered.
    if (member_or_null(entry, "enabled") == json(false)) return false;
    const std::string* id = base::member_text(entry, "id");
    return id != nullptr &&
           std::ranges::find(kRecoveryModels, *id) != std::ranges::end(kRecoveryModels);
  });
}

base::Result<RecoveryOutcome> run_recovery(const RecoveryServices& services) {
  ZELQA_ASSERT(services.session != nullptr, "a recovery run needs the account's session");
  const auto url = services.agent_url();
  if (!url) return RecoveryOutcome::nothing_more;

  TRY_ASSIGN(const json pending, services.recovery_request(*url, {{"action", "pending"}}));
  const json items = member_or_null(pending, "items");
  if (!items.is_array()) return RecoveryOutcome::nothing_more;
  const bool in_flight = std::ranges::any_of(
      items, [](const json& item) { return member_or_null(item, "reason") == json("in_flight"); });
  std::vector<json> candidates;
  for (const auto& item : items) {
    if (is_candidate(item)) candidates.push_back(item);
  }
  // Work in flight may yet end up interrupted, so it is worth another look later; without it there
  // is nothing to wait for.
  if (candidates.empty()) return in_flight ? RecoveryOutcome::retry_later : RecoveryOutcome::nothing_more;

  const app::AppPaths& paths = services.session->paths;
  TRY_ASSIGN(const account::HubAccountRefs refs, services.account_refs(paths.root));
  const RecoveryRun run{paths, refs, *url, services.clock->monotonic_now()};
  CauseStamps stamps(services, paths.root);

  for (const auto& item : candidates) {
    if (member_or_null(item, "accountRef") != json(refs.account_ref)) continue;
    // The budget is looked at between items, so an item already begun is finished and a run can
    // last longer than the budget.
    if (services.clock->monotonic_now() - run.started > kRecoveryBudget) return RecoveryOutcome::retry_later;
    const std::string cause = base::member_string_or(item, "cause");
    if (cause != "awaiting_funds" && cause != "interrupted_stream") continue;
    const auto stamp = stamps.stamp(cause);
    if (!stamp) continue;
    const json tools = member_or_null(item, "tools");
    if (!tools.is_array() || tools.size() > kMaxRecoveryTools) continue;

    // The references are read on both sides of the summaries because gathering these takes time. A
    // mismatch before it skips the item; one after it ends the run, as the states gathered may
    // belong to another account.
    TRY_ASSIGN(const account::HubAccountRefs before, services.account_refs(paths.root));
    if (before != refs) continue;
    const RecoverySummaries summaries = recovery_summaries(services, run, item, tools);
    TRY_ASSIGN(const account::HubAccountRefs after, services.account_refs(paths.root));
    if (after != refs) return RecoveryOutcome::retry_later;
    TRY_ASSIGN(const std::string url_now, services.agent_url());
    if (url_now != run.url) return RecoveryOutcome::retry_later;

    // Only the first candidate is resumed, and the item gets no "continue" request in this run.
    // Further stopped jobs of the same item are left for a later one.
    if (tools_ready_for_resume(summaries)) {
      const ResumeCandidate& first = summaries.candidates.front();
      resume_interrupted_item(services, run, item, first.tool, first.plan_digest);
      continue;
    }
    const json request = {{"action", "continue"},
                          {"id", member_or_null(item, "id")},
                          {"revision", member_or_null(item, "revision")},
                          {"accountRef", member_or_null(item, "accountRef")},
                          {"tools", summaries.verified},
                          {"fundingStamp", *stamp}};
    // The answer is not looked at, so one refused item does not keep the following ones from their
    // turn.
    static_cast<void>(services.recovery_request(run.url, request));
  }
  return RecoveryOutcome::retry_later;
}

// The order matters: claim first, then read the job's state again, then confirm that the plug-in
// still lists the item at the claimed revision, and only then ask the server. Each failed step
// returns silently, with no resume sent.
void resume_interrupted_item(const RecoveryServices& services, const RecoveryRun& run, const json& item,
                             const json& tool, const std::string& plan_digest) {
  const auto job_id = recovery_text_field(tool, "jobId");
  const auto server_id = recovery_text_field(tool, "serverId");
  if (!job_id || !server_id) return;
  const auto refs = services.account_refs(run.paths.root);
  if (!refs || *refs != run.refs) return;

  const json claim_request = {{"action", "claimWorkflow"},
                              {"accountRef", member_or_null(item, "accountRef")},
                              {"id", member_or_null(item, "id")},
                              {"revision", member_or_null(item, "revision")},
                              {"callId", member_or_null(tool, "callId")},
                              {"serverId", *server_id},
                              {"jobId", *job_id},
                              {"planDigest", plan_digest}};
  const auto claim = services.recovery_request(run.url, claim_request);
  if (!claim || member_or_null(*claim, "ok") != json(true)) return;
  const json revision = member_or_null(*claim, "revision");
  // The JSON library keeps signed and unsigned integers apart, so both forms are accepted: 0 and 7
  // pass, while -1, 7.0 and "7" do not.
  const bool revision_valid =
      revision.is_number_unsigned() || (revision.is_number_integer() && revision.get<std::int64_t>() >= 0);
  if (!revision_valid) return;

  const auto verified = recover_ssh_calls(services, run.paths, item, tool);
  // The earlier summary may be out of date by now. The job must still be stopped, with the very
  // digest that the claim named, or another plan could be resumed.
  if (!verified || verified->state != "stopped" || verified->plan_digest != plan_digest) return;

  const auto pending = services.recovery_request(run.url, {{"action", "pending"}});
  if (!pending || !recorded_items_match(member_or_null(*pending, "items"), item, revision)) return;
  if (!same_run_state(services, run)) return;

  const json body = {{"id", *job_id},
                     {"digest", plan_digest},
                     {"context", {{"sessionId", member_or_null(item, "sessionId")},
                                  {"projectId", member_or_null(item, "projectId")}}}};
  // The claim stays with the plug-in whatever the server answers; the next
  // run sees the item again only when the plug-in offers it again.
  static_cast<void>(services.servers->personal_compute_operation(*server_id, "workflow_resume",
                                                                 body, true, std::nullopt));
}

base::Result<void> revoke_previous_recovery(const RecoveryServices& services) {
  ZELQA_ASSERT(services.session != nullptr, "the revocation needs the account's session");
  const std::filesystem::path& home = services.session->paths.dsh_home;
  std::error_code error;
  // Without the database there are no records to revoke, so no epoch is written and the call
  // succeeds.
  if (!std::filesystem::exists(home / kRecoveryDatabaseFile, error)) return base::ok();
  const base::TemporaryName temporary{.prefix = ".zelqa-recovery-", .suffix = ".tmp"};
  // The epoch is written before the agent is told, and a failed write returns before any request
  // is sent.
  if (!base::write_file_atomically(home / kRecoveryEpochFile, base::new_uuid_text(),
                                   {.temporary_name = temporary})) {
    return base::fail(kRevokeRecoveryFailedText);
  }
  // From here on nothing can fail the call: an agent that is not running or refuses the request is
  // ignored, since the new epoch is already on disk.
  if (std::filesystem::exists(home / kRecoveryDatabaseFile, error)) {
    if (const auto url = services.agent_url()) {
      static_cast<void>(services.recovery_request(*url, {{"action", "invalidate"}}));
    }
  }
  return base::ok();
}

}  // namespace zelqa::agent::recovery
