/*
 * Decides for each address the agent view is about to open whether it loads, becomes an event or
 * goes to the system's browser. Three reserved paths on plain http loopback are turned into JSON
 * events and never load, even when their query is unusable and no event is sent. Other loopback
 * pages and "about" addresses load in the view. What remains is refused there and handed on only
 * if it passes the external link check.
 */
#include "agent/view/dsh_navigation_filter.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "account/hub_address.h"
#include "base/form_query.h"
#include "base/url.h"

namespace zelqa::agent::view {
namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";
constexpr std::size_t kMaxFigurePathBytes = 8192;
constexpr std::size_t kMaxSessionBytes = 128;
constexpr std::array<std::string_view, 4> kEfforts = {"none", "low", "high", "max"};

std::optional<nlohmann::ordered_json> figure_event(std::string_view query) {
  for (auto& [name, value] : base::parse_form_query(query)) {
    if (name != "path") continue;
    // Only the first "path" counts, also when it is too long.
    if (value.size() > kMaxFigurePathBytes) return std::nullopt;
    return nlohmann::ordered_json{{"type", "figure-chat-import"}, {"path", std::move(value)}};
  }
  return std::nullopt;
}

std::optional<nlohmann::ordered_json> mode_event(std::string_view query) {
  std::map<std::string, std::string> form;
  // A repeated name keeps its last value, unlike the figure's "path", where the first counts:
  // "effort=low&effort=max" gives "max".
  for (auto& [name, value] : base::parse_form_query(query)) form[std::move(name)] = std::move(value);
  const auto session = form.find("session");
  const auto effort = form.find("effort");
  if (session == form.end() || effort == form.end()) return std::nullopt;
  if (std::find(kEfforts.begin(), kEfforts.end(), effort->second) == kEfforts.end()) return std::nullopt;
  // The limit is in bytes after form decoding, not in characters: 128 bytes hold 64 letters of two
  // UTF-8 bytes each.
  if (session->second.size() > kMaxSessionBytes) return std::nullopt;
  return nlohmann::ordered_json{
      {"type", "reasoning-request"}, {"sessionId", session->second}, {"effort", effort->second}};
}

}  // namespace

bool dsh_navigation_filter(const std::string& url, const DshNavigationActions& actions) {
  const auto emit = [&](std::optional<nlohmann::ordered_json> payload) {
    // Covers both a query that was turned down and an unset handler. The caller cannot tell these
    // from a sent event, and refuses the navigation in each case.
    if (payload && actions.emit) actions.emit(std::move(*payload));
  };
  const auto parsed = base::Url::parse(url);
  // An address that does not parse skips these rules and falls through to the external link check,
  // so it can never load in the view.
  if (parsed) {
    const bool loopback = parsed->host() == kLoopbackHost;
    if (loopback && parsed->scheme() == "http") {
      const std::string path = parsed->path();
      const std::string_view query = parsed->query() ? std::string_view(*parsed->query()) : std::string_view();
      if (path == "/__zelqa_billing") {
        emit(nlohmann::ordered_json{{"type", "billing-required"}});
        return false;
      }
      if (path == "/__zelqa_figure") {
        emit(figure_event(query));
        return false;
      }
      if (path == "/__zelqa_mode") {
        emit(mode_event(query));
        return false;
      }
    }
    // Reached by loopback pages outside the reserved paths, and by https ones whatever their path.
    if (loopback) return true;
    if (parsed->scheme() == "about") return true;
  }
  // The page shows what the model wrote: only a web link may leave for the
  // browser, never a scheme that starts a local program.
  if (const auto link = account::check_external_link(url); link && actions.open_external) {
    // The checked form returned by `check_external_link` is what gets opened, not the address as
    // the page gave it.
    actions.open_external(*link);
  }
  return false;
}

}  // namespace zelqa::agent::view
