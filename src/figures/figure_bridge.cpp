#include "figures/figure_bridge.h"

namespace zelqa::figures {

using nlohmann::json;

std::uint64_t unix_millis_now() { return unix_millis_now(base::SystemClock::instance()); }

std::uint64_t unix_millis_now(const base::Clock& clock) {
  const std::int64_t ms = clock.unix_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

base::Result<std::string> check_figure_request_id(const json&) { return base::fail("not built"); }

base::Result<json> read_figure_request(const std::filesystem::path&) { return base::fail("not built"); }

base::Result<void> write_figure_receipt(const std::filesystem::path&, const json&) {
  return base::fail("not built");
}

base::Result<json> figure_bridge_gui(const FigureBridgeServices&, const std::filesystem::path&, std::string_view,
                                     const json&) {
  return base::fail(std::string(kBridgeActionInvalidText));
}

}  // namespace zelqa::figures
