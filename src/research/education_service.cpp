/*
 * Runs a Node script as a child process, learns its loopback address from the first line it
 * prints, and keeps the child for later calls. ensure sends a JSON record over stdin, a detached
 * thread hands the reply over through a PendingStart, and a reply that passes the checks becomes
 * running_. start_mutex_ admits one start at a time, while slot_mutex_ guards running_, pending_
 * and stops_. stop takes only the second, so it can interrupt a start that is waiting. delete_job
 * sends its request to the running child with the control token of that start.
 */
#include "research/education_service.h"

#include <array>
#include <thread>
#include <utility>

#include "app/local_path.h"
#include "app/runtime_locations.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/url.h"
#include "base/uuid.h"
#include "net/http_client.h"
#include "os/pipe_io.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kReadBufferBytes = 8192;
constexpr std::size_t kJobIdMaxBytes = 80;

// The wait after the kill collects the child, which would otherwise stay as a zombie. Both results
// are dropped, since the child may have ended already.
void end_process(os::Child& child) {
  static_cast<void>(child.kill());
  static_cast<void>(child.wait());
}

// One value of a form-encoded query: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XY".
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Reading bytes as unsigned keeps c >> 4 within 0 to 15; a negative char would index outside the
  // table.
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // A slash is 0x2F and becomes "%2F", so "/api" turns into "%2Fapi".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

// The reply line of a start, handed from the reader thread; a stop wakes the
// waiting start too.
struct EducationService::PendingStart {
  std::mutex mutex;
  std::condition_variable changed;
  // Unset until the thread hands over; an empty text means the output ended before a first line
  // came.
  std::optional<std::string> line;
  bool stopped = false;
};

EducationSetup EducationSetup::of_this_program() {
  EducationSetup setup;
  setup.node = app::node_exe_path();
  setup.script = app::runtime_component_dir("ssh") / "education.cjs";
  setup.service_dir = app::runtime_component_dir("education-service");
  setup.content_dir = app::runtime_component_dir("education");
  setup.uv = app::uv_exe_path();
  return setup;
}

bool is_loopback_service_url(std::string_view text) {
  const auto url = base::Url::parse(text);
  return url && url->scheme() == "http" && url->host() == "127.0.0.1" && url->port() &&
         url->username().empty() && url->password().empty();
}

// The leading slash makes the first piece empty, so "/api/review/ppt/jobs/a1" splits into six
// pieces with "api" at index 1.
bool is_delete_target(std::string_view path) {
  std::array<std::string_view, 6> pieces;
  std::size_t count = 0;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = path.find('/', from);
    // Checked before the store, so a seventh piece, even the empty one after a trailing slash, is
    // refused instead of running past the array.
    if (count == pieces.size()) return false;
    pieces[count++] = path.substr(from, slash == std::string_view::npos ? slash : slash - from);
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  if (count != pieces.size() || pieces[1] != "api" || pieces[2] != "review" ||
      (pieces[3] != "rebuttal" && pieces[3] != "ppt") || pieces[4] != "jobs")
    return false;
  const std::string_view id = pieces[5];
  if (id.empty() || id.size() > kJobIdMaxBytes) return false;
  // With no dot or percent sign allowed, neither ".." nor an escaped slash can pass as an id.
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

EducationService::EducationService(EducationSetup setup) : setup_(std::move(setup)) {}

EducationService::~EducationService() { stop(); }

// Tells which child is held, not whether it still runs; one that ended by itself stays here until
// a new start or a stop.
std::optional<pid_t> EducationService::process_id() {
  std::lock_guard lock(slot_mutex_);
  if (!running_) return std::nullopt;
  return running_->child.pid();
}

base::Result<std::string> EducationService::ensure(
    const fs::path& root, const std::function<base::Result<EducationBridge>()>& bridge) {
  // Held for the whole call, so a second caller waits and then finds the child that the first one
  // started.
  std::lock_guard start(start_mutex_);
  std::uint64_t stops_seen = 0;
  {
    std::lock_guard lock(slot_mutex_);
    if (running_) {
      auto ended = running_->child.try_wait();
      if (!ended) return base::fail(std::string(kEducationCheckText));
      if (!*ended) return running_->url;
    }
    // Remembered so that a stop during the unlocked work below can be noticed: 2 seen here and 3
    // later means the new child must be ended.
    stops_seen = stops_;
  }
  // Called without slot_mutex_, so a slow bridge does not hold up stop.
  TRY_ASSIGN(const EducationBridge llm, bridge());
  // Each start gets a new control value; the child learns it from the record, and delete_job sends
  // it back in a header.
  const std::string control = base::new_uuid_text();
  const json record = {
      {"control", control},
      {"directory", app::path_to_text(setup_.content_dir)},
      {"llm", {{"API_KEY", llm.token}, {"BASE_URL", llm.base_url}, {"MODEL", "zelqa"}}},
      {"service", app::path_to_text(setup_.service_dir)},
      {"state", app::path_to_text(root / "education")},
      {"uv", app::path_to_text(setup_.uv)},
  };

  os::SpawnOptions options;
  options.argv = {setup_.node.string(), setup_.script.string()};
  options.env["NODE_OPTIONS"] = std::nullopt;
  options.stdin_mode = os::StdioMode::piped;
  options.stdout_mode = os::StdioMode::piped;
  options.stderr_mode = os::StdioMode::null;
  auto spawned = os::spawn(options);
  if (!spawned) return base::fail(std::string(kEducationSpawnText));
  os::Child child = std::move(*spawned);
  // Kept open and later moved into running_, because closing it would give the child an end of
  // input. The record goes this way since it holds tokens that would show in the process list as
  // arguments.
  os::UniqueFd input = child.take_stdin();
  if (!input || !os::write_all(input.get(), record.dump() + "\n")) {
    end_process(child);
    return base::fail(std::string(kEducationStartText));
  }

  // Shared with the detached thread, which can outlive this call, for example after a timeout.
  auto pending = std::make_shared<PendingStart>();
  {
    std::lock_guard lock(slot_mutex_);
    // A stop that came before pending_ was set found nothing to wake, so the start has to end its
    // own child.
    if (stops_ != stops_seen) {
      end_process(child);
      return base::fail(std::string(kEducationStartText));
    }
    pending_ = pending;
  }
  // Reads the first line, hands it over, then drains the rest so the service
  // never blocks on a full pipe; it ends with the service's output.
  std::thread([pending, output = child.take_stdout()]() mutable {
    std::string line;
    std::array<char, kReadBufferBytes> buffer;
    bool handed = false;
    const auto hand_over = [&] {
      if (handed) return;
      handed = true;
      std::lock_guard lock(pending->mutex);
      pending->line = line;
      pending->changed.notify_all();
    };
    for (;;) {
      auto got = output ? os::read_some(output.get(), buffer) : base::Result<std::size_t>(0);
      if (!got || *got == 0) break;
      if (handed) continue;
      const std::string_view piece(buffer.data(), *got);
      const std::size_t end = piece.find('\n');
      // substr with npos takes the whole piece, so a line split over several reads is joined, and
      // anything after the line break is left out.
      line.append(piece.substr(0, end));
      if (end != std::string_view::npos) hand_over();
    }
    // Also reached when the output ends without a line break, so a child that exits early does not
    // keep the start waiting for the full limit.
    hand_over();
  }).detach();

  std::optional<std::string> line;
  {
    std::unique_lock lock(pending->mutex);
    // The condition is tested before sleeping too, so a reply that came first is not missed.
    pending->changed.wait_for(lock, setup_.reply_limit,
                              [&] { return pending->line.has_value() || pending->stopped; });
    if (!pending->stopped) line = pending->line;
  }
  // pending->mutex is already released here. stop locks slot_mutex_ first and pending->mutex
  // inside it, so nesting them the other way round could deadlock.
  std::lock_guard lock(slot_mutex_);
  pending_.reset();
  // Tested before the missing line, because a stop leaves the line unset as well and would
  // otherwise be reported as a timeout.
  if (stops_ != stops_seen) {
    end_process(child);
    return base::fail(std::string(kEducationStartText));
  }
  if (!line) {
    end_process(child);
    return base::fail(std::string(kEducationTimeoutText));
  }
  const auto reply = base::parse_json_strict(*line);
  if (!reply) {
    end_process(child);
    return base::fail(std::string(kEducationStartText));
  }
  // A reply without a "url" text may carry an "error" text, which is passed on unchanged.
  const std::string* url = base::member_text(*reply, "url");
  if (url == nullptr) {
    end_process(child);
    if (const std::string* error = base::member_text(*reply, "error")) return base::fail(*error);
    return base::fail(std::string(kEducationConnectText));
  }
  // The page shows the address in a frame and the delete call sends the
  // control token to it: only this machine's loopback over plain HTTP.
  if (!is_loopback_service_url(*url)) {
    end_process(child);
    return base::fail(std::string(kEducationAddressText));
  }
  // Replaces an ended child still held from before. slot_mutex_ has been held since the stop count
  // was compared, so a later stop finds this child in running_.
  running_.emplace(Running{std::move(child), std::move(input), *url, control});
  return *url;
}

void EducationService::stop() {
  std::optional<Running> ending;
  {
    std::lock_guard lock(slot_mutex_);
    // Raising the count reaches a start that has not set pending_ yet, the wake-up reaches one
    // that is waiting, and the exchange takes a child that is running.
    ++stops_;
    if (pending_) {
      std::lock_guard wake(pending_->mutex);
      pending_->stopped = true;
      pending_->changed.notify_all();
    }
    ending = std::exchange(running_, std::nullopt);
  }
  // Ended after the lock is released, so waiting for the process does not block other callers.
  if (ending) end_process(ending->child);
}

base::Result<json> EducationService::delete_job(std::string_view path,
                                                const std::function<bool()>& confirm) {
  // The target is checked before the user is asked, so no question appears for a path that would
  // be refused anyway.
  if (!is_delete_target(path)) return base::fail(std::string(kEducationDeleteTargetText));
  if (!confirm()) return base::fail(std::string(kEducationDeleteCancelledText));
  std::string url;
  std::string control;
  {
    // Looked up after the confirmation, which runs without the lock, so the request goes to the
    // child held now and not to one replaced meanwhile.
    std::lock_guard lock(slot_mutex_);
    if (!running_) return base::fail(std::string(kEducationNotOpenText));
    url = running_->url;
    control = running_->control;
  }
  const auto parsed = base::Url::parse(url);
  if (!parsed || !is_loopback_service_url(url)) return base::fail(std::string(kEducationAddressText));
  std::string target = "http://" + parsed->host();
  if (parsed->port()) target += ":" + std::to_string(*parsed->port());
  target += "/control/delete?";
  // The service's own query is kept ahead of the path: "k=1" gives
  // "/control/delete?k=1&path=%2Fapi%2Freview...".
  if (parsed->query() && !parsed->query()->empty()) target += *parsed->query() + "&";
  target += "path=" + form_encode(path);

  net::HttpRequest request;
  request.method = "POST";
  request.url = target;
  request.headers = {{"X-Zelqa-Control", control}};
  request.body = std::string();
  request.total_timeout = setup_.delete_limit;
  // A proxy or a redirect could carry the control token away from the loopback address just
  // checked.
  request.use_proxy = false;
  request.follow_redirects = false;
  const auto response = net::http_send(request);
  if (!response) {
    return base::fail(std::string(response.error().kind == net::HttpErrorKind::setup
                                      ? kEducationDeleteClientText
                                      : kEducationDeleteSendText));
  }
  auto value = base::parse_json_strict(response->body);
  if (!value) return base::fail(std::string(kEducationDeleteReplyText));
  return std::move(*value);
}

void register_education_commands(command::CommandTable& table, EducationCommandServices services) {
  ZELQA_ASSERT(services.service != nullptr, "the education commands need the service");
  auto shared = std::make_shared<const EducationCommandServices>(std::move(services));
  table.add("education_start",
            [shared](const command::CommandContext& call) -> base::Result<std::string> {
              if (call.view != "ui") return base::fail(std::string(kEducationViewText));
              return shared->service->ensure(shared->root, shared->bridge);
            });
  table.add("education_delete", [shared](const command::CommandContext& call,
                                         std::string path) -> base::Result<json> {
    if (call.view != "ui") return base::fail(std::string(kEducationViewText));
    return shared->service->delete_job(path, shared->confirm_delete);
  });
}

// Built on the first call and shared by later ones; its destructor stops the child at normal
// program exit.
EducationService& education_service() {
  static EducationService service(EducationSetup::of_this_program());
  return service;
}

void stop_education() { education_service().stop(); }

}  // namespace zelqa::research
