#include "figures/figure_command.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <thread>

#include "account/access_check.h"
#include "account/account_context.h"
#include "account/auth_check.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "figures/detail/figure_bridge_folder.h"
#include "figures/figure_bridge.h"
#include "os/environment.h"
#include "os/pipe_io.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using detail::FigureBridgeFolder;
using nlohmann::json;

constexpr std::array<std::string_view, 5> kFiledActions = {"inspect", "import", "update", "save",
                                                           "open"};
constexpr base::JsonLimits kRequestJsonLimits{.max_depth = 128};

// The whole input, or one byte more than a request may hold.
base::Result<std::string> read_request_text(int fd) {
  std::string text;
  std::array<char, 65536> buffer{};
  // Bounded: every round reads at least one byte, and the text stops growing
  // one byte past the limit.
  while (text.size() <= kFigureRequestMaxBytes) {
    const std::size_t room = std::min(buffer.size(), kFigureRequestMaxBytes + 1 - text.size());
    TRY_ASSIGN(const std::size_t got, os::read_some(fd, std::span<char>(buffer.data(), room)));
    if (got == 0) break;
    text.append(buffer.data(), got);
  }
  if (text.size() > kFigureRequestMaxBytes) return base::fail(std::string(kRequestTooLargeText));
  if (!base::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
  return text;
}

bool filed_action(const json& record) {
  const auto action = record.find("action");
  if (action == record.end() || !action->is_string()) return false;
  const auto& name = action->get_ref<const std::string&>();
  return std::ranges::find(kFiledActions, name) != kFiledActions.end();
}

bool cancel_action(const json& record) {
  const auto action = record.find("action");
  return action != record.end() && action->is_string() &&
         action->get_ref<const std::string&>() == "cancel";
}

// Waits for the editor's answer to the filed request `id`.
base::Result<json> wait_for_answer(const FigureBridgeFolder& folder, const std::string& id,
                                   std::uint64_t deadline, const FigureCommandSettings& settings,
                                   base::Clock& clock) {
  // The deadline is wall time, as the desktop reads it; the monotonic bound
  // keeps the wait to its length when the system's time is set back.
  const auto give_up = clock.monotonic_now() + settings.deadline;
  // Bounded by the deadline.
  while (true) {
    if (unix_millis_now(clock) >= deadline || clock.monotonic_now() >= give_up)
      return base::fail(std::string(kEditorDidNotFinishText));
    if (folder.holds(id + ".result")) return folder.read(id + ".result");
    if (folder.holds(id + ".cancel")) return base::fail(std::string(kCancelledWhileWaitingText));
    (void)clock.sleep_for(settings.wait_step);
  }
}

base::Result<json> run(const FigureCommandInput& input, const FigureCommandSettings& settings,
                       base::Clock& clock) {
  if (!input.account_folder) return base::fail(std::string(kSignInUnavailableText));
  const fs::path& account_folder = *input.account_folder;
  TRY_ASSIGN(const records::User user, input.signed_in_user(account_folder));
  TRY_ASSIGN(const std::string text, read_request_text(input.input_fd));
  auto parsed = base::parse_json_strict(text, kRequestJsonLimits, base::RepeatedKeys::Last);
  if (!parsed) return base::fail(std::string(kRequestInvalidText));
  json record = std::move(*parsed);
  TRY_ASSIGN(const std::string id, check_figure_request_id(record));
  TRY_ASSIGN(const auto opened, FigureBridgeFolder::open(account_folder, true));
  const FigureBridgeFolder& folder = *opened;

  if (cancel_action(record)) {
    TRY(folder.write_locked(id + ".cancel", json::object()));
    return json{{"cancelRequested", true}};
  }
  if (!filed_action(record)) return base::fail(std::string(kFigureActionUnsupportedText));

  const std::uint64_t deadline =
      unix_millis_now(clock) + static_cast<std::uint64_t>(settings.deadline.count());
  record["owner"] = user.id;
  record["deadline"] = deadline;

  // Already answered: the stored answer stands, and the editor is not asked
  // to do the work a second time.
  if (folder.holds(id + ".result")) return folder.read(id + ".result");

  // A ".tmp" whose filer was killed would refuse this filing for ever.
  const std::string filing = id + ".tmp";
  folder.remove_if_abandoned(filing);
  {
    // Locked until it is published, so that no sweep takes it meanwhile.
    TRY_ASSIGN(const os::UniqueFd lock, folder.write_locked(filing, record));
    if (auto published = folder.rename(filing, id + ".pending"); !published) {
      folder.remove(filing);
      return std::unexpected(published.error());
    }
  }
  return wait_for_answer(folder, id, deadline, settings, clock);
}

}  // namespace

std::string figure_command_line(const FigureCommandInput& input,
                                const FigureCommandSettings& settings) {
  base::Clock& clock = settings.clock ? *settings.clock : base::SystemClock::instance();
  const auto outcome = run(input, settings, clock);
  // nlohmann::json keeps object members in ascending byte order of their names.
  const json line = outcome ? *outcome : json{{"error", outcome.error().message}, {"ok", false}};
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

int figure_command_main() {
  FigureCommandInput input;
  if (auto home = os::get_env("KAVREL_HOME")) input.account_folder = fs::path(*home);
  // The HTTP transport loads while the keyring is asked.
  const std::jthread transport =
      input.account_folder ? account::load_hub_transport_meanwhile() : std::jthread();
  account::AccountContext context;
  input.signed_in_user = [&context](const fs::path& folder) {
    return account::ensure_hub_access(context, folder, "");
  };
  // A caller that stopped reading learns nothing more from us.
  (void)os::write_all(STDOUT_FILENO, figure_command_line(input) + "\n");
  return 0;
}

}  // namespace zelqa::figures
