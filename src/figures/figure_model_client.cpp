#include "figures/figure_model_client.h"

#include <utility>

#include "base/json_strict.h"
#include "net/http_client.h"

namespace zelqa::figures {
namespace {

// An answer can carry the whole SVG the model may write (kGeneratedSvgLimit)
// with JSON's escapes on top; anything longer cannot be a usable answer.
constexpr std::size_t kAnswerLimit = 130'000'000;

}  // namespace

base::Result<FigureModelClient> FigureModelClient::create(const FigureClientSettings& settings) {
  TRY(net::http_transport_ready());
  return FigureModelClient(settings);
}

std::expected<nlohmann::json, FigureExchangeFailure> FigureModelClient::exchange(
    std::string_view method, const std::string& url, const std::string& token,
    const std::string* json_body, const std::atomic<bool>& cancelled) const {
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  request.headers = {{"Authorization", "Bearer " + token}};
  if (json_body != nullptr) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *json_body;
  }
  request.connect_timeout = settings_.connect_timeout;
  request.total_timeout = settings_.request_timeout;
  request.use_proxy = false;
  request.follow_redirects = false;
  request.skip_error_body = true;
  request.max_response_bytes = kAnswerLimit;
  request.stop = &cancelled;
  request.stop_poll = settings_.cancel_poll;

  const net::HttpResult response = net::http_send(request);
  if (!response) {
    if (response.error().kind == net::HttpErrorKind::stopped)
      return std::unexpected(FigureExchangeFailure::cancelled);
    return std::unexpected(response.error().head_received ? FigureExchangeFailure::body
                                                          : FigureExchangeFailure::no_head);
  }
  if (response->status < 200 || response->status > 299)
    return std::unexpected(FigureExchangeFailure::status);
  // Of a key given twice the last counts, as the bridge's own reader has it.
  auto parsed = base::parse_json_strict(response->body, {}, base::RepeatedKeys::Last);
  if (!parsed) return std::unexpected(FigureExchangeFailure::body);
  return std::move(*parsed);
}

}  // namespace zelqa::figures
