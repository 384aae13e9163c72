// The window shell's two figures, under a real display (run with xvfb-run):
//  1. the invoke round trip (page -> the desktop's invoke handler, command
//     gate and table -> a command that answers at once -> page), as a ratio to
//     a bare WebKit script-message round trip in the same run;
//  2. the time from process start to the first "Finished" load of "ui", as a
//     ratio to a bare WebKitGTK window loading the same embedded page in the
//     same run.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <brotli/decode.h>

#include "account/account_context.h"
#include "app/command_gate.h"
#include "app/invoke_handler.h"
#include "app/main_window.h"
#include "command/command_table.h"
#include "shell/blocking_pool.h"
#include "shell/embedded_files.h"
#include "shell/gtk_module.h"
#include "shell/window_shell.h"

extern char** environ;

namespace {

using namespace zelqa;
using Clock = std::chrono::steady_clock;

constexpr int kBatches = 30;
constexpr int kCallsPerBatch = 100;

// Runs batches of sequential calls and reports each batch's mean per call, in
// milliseconds; the page's clock is coarse, a batch is not.
std::string measuring_script(const std::string& call, const std::string& report) {
  return "(async function () { var call = " + call + "; var means = [];"
         "for (var w = 0; w < 50; w++) await call();"
         "for (var b = 0; b < " + std::to_string(kBatches) + "; b++) { var s = performance.now();"
         "for (var i = 0; i < " + std::to_string(kCallsPerBatch) + "; i++) await call();"
         "means.push((performance.now() - s) / " + std::to_string(kCallsPerBatch) + "); }"
         "(" + report + ")(means); })();";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

std::vector<double> parse_numbers(const std::string& text) {
  std::vector<double> out;
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    if (end == p) { ++p; continue; }
    out.push_back(v);
    p = end;
  }
  return out;
}

// The bare baseline: a view of the same page whose script posts to a
// handler that answers at once with evaluate-javascript.
struct Bare {
  WebKitWebView* view = nullptr;
  std::promise<void> loaded;
  std::promise<std::vector<double>> result;  // renewed for every round
};

void on_bare_message(WebKitUserContentManager*, WebKitJavascriptResult* js, gpointer data) {
  auto* bare = static_cast<Bare*>(data);
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(js));
  if (std::strncmp(text, "result:", 7) == 0) {
    bare->result.set_value(parse_numbers(text + 7));
  } else {
    static const char kAnswer[] = "window.__bareResolve(null);";
    webkit_web_view_evaluate_javascript(bare->view, kAnswer, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  g_free(text);
}

void on_bare_loaded(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Bare*>(data)->loaded.set_value();
}

// Serves the embedded page to the baselines; defined with the start-up figure.
void bare_scheme_request(WebKitURISchemeRequest* request, gpointer);

// Rounds of the two measurements, alternating, so that both meet the same
// state of the machine; each round is one measuring script of many batches.
constexpr int kRounds = 5;

int round_trip() {
  auto backend = shell::load_gtk_backend();
  if (!backend) { std::fprintf(stderr, "%s\n", backend.error().message.c_str()); return 1; }
  auto pool = std::make_shared<shell::BlockingPool>();
  auto window_shell = must(shell::WindowShell::create(std::move(backend).value(), pool), "a shell");
  const auto data = std::filesystem::temp_directory_path() / ("zelqa-bench-" + std::to_string(getpid()));
  std::mutex round_mutex;
  std::promise<std::vector<double>> invoke_result;  // renewed for every round
  std::promise<void> ui_loaded;
  // The desktop's road: its invoke handler over the command gate and table.
  // "hub_status" is open (no account check) and answers at once; the page
  // reports its figures through "remote_connection", the other open command
  // with an argument.
  auto table = std::make_shared<command::CommandTable>();
  table->add("hub_status", [](const command::CommandContext&) -> base::Result<nlohmann::json> {
    return nlohmann::json{{"signedIn", false}};
  });
  table->add("remote_connection", [&](const command::CommandContext&, std::string action) -> base::Result<void> {
    std::lock_guard lock(round_mutex);
    invoke_result.set_value(parse_numbers(action));
    return base::ok();
  });
  auto gate = std::make_shared<const app::CommandGate>(app::CommandGateSetup{
      table, std::make_shared<account::AccountContext>(),
      []() -> base::Result<std::filesystem::path> { return base::fail("no account in the benchmark"); },
      [pool](std::move_only_function<void()> task) { pool->spawn(std::move(task)); }});
  window_shell->set_invoke_handler(app::InvokeHandler(gate));
  bool loaded = false;
  window_shell->set_page_load_hook([&](const std::string& label, const shell::PageLoadEvent& event) {
    if (label != "ui" || event.kind != shell::PageLoadKind::Finished || loaded) return;
    loaded = true;
    ui_loaded.set_value();
  });
  Bare bare;
  std::vector<double> invoke_means;
  std::vector<double> bare_means;
  std::thread waiter([&] {
    ui_loaded.get_future().wait();
    // The same page in a bare view of its own window, without the shell.
    window_shell->post_to_main([&] {
      WebKitUserContentManager* content = webkit_user_content_manager_new();
      g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_bare_message), &bare);
      webkit_user_content_manager_register_script_message_handler(content, "bare");
      WebKitWebContext* context = webkit_web_context_new();
      webkit_web_context_register_uri_scheme(context, "zelqa", bare_scheme_request, nullptr, nullptr);
      bare.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                               content, nullptr));
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_default_size(GTK_WINDOW(window), 1240, 720);
      gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
      gtk_widget_show_all(window);
      g_signal_connect(bare.view, "load-changed", G_CALLBACK(on_bare_loaded), &bare);
      webkit_web_view_load_uri(bare.view, "zelqa://app/index.html");
    });
    bare.loaded.get_future().wait();
    const std::string invoke_script =
        measuring_script("function () { return window.zelqa.invoke('hub_status', {}); }",
                         "function (m) { window.zelqa.invoke('remote_connection', {action: m.join(' ')}); }");
    const std::string bare_script = measuring_script(
        "function () { return new Promise(function (r) { window.__bareResolve = r; "
        "window.webkit.messageHandlers.bare.postMessage('x'); }); }",
        "function (m) { window.webkit.messageHandlers.bare.postMessage('result:' + m.join(' ')); }");
    for (int round = 0; round < kRounds; ++round) {
      std::future<std::vector<double>> ours;
      {
        std::lock_guard lock(round_mutex);
        invoke_result = {};
        ours = invoke_result.get_future();
      }
      window_shell->evaluate_script("ui", invoke_script);
      for (double mean : ours.get()) invoke_means.push_back(mean);
      bare.result = {};
      auto theirs = bare.result.get_future();
      window_shell->post_to_main([&] {
        webkit_web_view_evaluate_javascript(bare.view, bare_script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
      });
      for (double mean : theirs.get()) bare_means.push_back(mean);
    }
    window_shell->exit(0);
  });
  window_shell->run([&]() -> base::Result<void> {
    TRY(window_shell->create_window({.label = "main", .title = "Zelqa", .inner_size = {1240, 720}}));
    return window_shell->add_web_view(
        "main", {.label = "ui", .url = "zelqa://app/index.html", .data_dir = data, .fill_window = true});
  });
  waiter.join();
  std::filesystem::remove_all(data);
  const double invoke_ms = median(invoke_means);
  const double bare_ms = median(bare_means);
  std::printf("invoke round trip: median %.1f us per call (%d rounds of %d batches of %d, alternating with the "
              "baseline)\n",
              invoke_ms * 1000, kRounds, kBatches, kCallsPerBatch);
  std::printf("bare WebKit script-message round trip: median %.1f us per call\n", bare_ms * 1000);
  std::printf("ratio invoke / bare: %.2f\n", bare_ms > 0 ? invoke_ms / bare_ms : 0.0);
  std::fflush(stdout);
  // WebKit views are left to the process's end, as in the desktop.
  std::_Exit(0);
}

// The child of the start-up figure: the desktop's window and "ui" view; prints
// one line at the first "Finished" load of "ui" and ends.
int startup_child() {
  auto backend = shell::load_gtk_backend();
  if (!backend) return 1;
  auto pool = std::make_shared<shell::BlockingPool>();
  auto window_shell = must(shell::WindowShell::create(std::move(backend).value(), pool), "a shell");
  const auto root = std::filesystem::temp_directory_path() / ("zelqa-bench-root-" + std::to_string(getpid()));
  window_shell->set_page_load_hook([&](const std::string& label, const shell::PageLoadEvent& event) {
    if (label == app::kUiViewLabel && event.kind == shell::PageLoadKind::Finished) {
      (void)!write(1, "finished\n", 9);
      std::filesystem::remove_all(root);
      std::_Exit(0);
    }
  });
  (void)app::startup_intro_flag();
  return window_shell->run([&] { return app::create_main_window(*window_shell, root); });
}

// The baseline's child: a plain GTK window with a WebKit view that loads the
// same embedded page from a scheme of its own, without the window shell.
void bare_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  for (const auto& file : shell::embedded::files()) {
    if (file.path != path) continue;
    auto* bytes = static_cast<guint8*>(g_malloc(file.original_size + 1));
    std::size_t size = file.original_size;
    BrotliDecoderDecompress(file.size, file.data, &size, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(size), g_free);
    const std::string type(file.content_type.substr(0, file.content_type.find(';')));
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type.c_str());
    g_object_unref(stream);
    return;
  }
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such file");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

int startup_bare_child() {
  gtk_init(nullptr, nullptr);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "zelqa", bare_scheme_request, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "zelqa");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1240, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show_all(window);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     (void)!write(1, "finished\n", 9);
                     std::_Exit(0);
                   }),
                   nullptr);
  webkit_web_view_load_uri(view, "zelqa://app/index.html");
  gtk_main();
  return 1;
}

// Milliseconds from spawning this program with `mode` to its "finished" line.
std::optional<double> time_to_first_load(const char* self, const char* mode) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* argv[] = {const_cast<char*>(self), const_cast<char*>(mode), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }
  char buffer[64] = {};
  const ssize_t got = read(out[0], buffer, sizeof buffer);
  const auto end = Clock::now();
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got <= 0 || std::strncmp(buffer, "finished", 8) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

int startup() {
  constexpr int kStarts = 9;
  std::vector<double> ours;
  std::vector<double> bare;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  // Alternating, so that both meet the same state of the machine.
  for (int run = 0; run < kStarts; ++run) {
    const auto a = time_to_first_load(self, "--startup-child");
    const auto b = time_to_first_load(self, "--startup-bare");
    if (!a || !b) {
      std::fprintf(stderr, "a child did not report its first load\n");
      return 1;
    }
    ours.push_back(*a);
    bare.push_back(*b);
  }
  std::printf("process start to first \"Finished\" load of \"ui\": median %.0f ms over %d starts (min %.0f, max %.0f)\n",
              median(ours), kStarts, *std::min_element(ours.begin(), ours.end()),
              *std::max_element(ours.begin(), ours.end()));
  std::printf("bare WebKitGTK window loading the same page: median %.0f ms (min %.0f, max %.0f)\n", median(bare),
              *std::min_element(bare.begin(), bare.end()), *std::max_element(bare.begin(), bare.end()));
  std::printf("ratio start-up / bare: %.2f\n", median(bare) > 0 ? median(ours) / median(bare) : 0.0);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--startup-child") return startup_child();
  if (argc > 1 && std::string(argv[1]) == "--startup-bare") return startup_bare_child();
  if (startup() != 0) return 1;
  return round_trip();
}
