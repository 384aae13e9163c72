/*
 * Receives the calls of the "cloud_qa" command, picks a route by action and sees that the
 * responder gets an answer. "begin" runs on the calling thread; the other actions become tasks on
 * the blocking pool, where TaskAnswer covers a task that throws or is discarded. The routes are
 * built once at registration and shared by the calls. Beginning, asking and cancelling are bound
 * to the same request registry, through which a cancel can meet the question it is meant for.
 */
#include "knowledge/cloud_qa_command.h"

#include <exception>
#include <utility>

#include "account/access_check.h"
#include "account/account_context.h"
#include "account/hub_address.h"
#include "knowledge/qa_cancel.h"
#include "knowledge/qa_client.h"
#include "knowledge/qa_image_store.h"
#include "knowledge/qa_images.h"
#include "knowledge/qa_registry.h"
#include "shell/window_shell.h"

namespace zelqa::knowledge {
namespace {

using json = nlohmann::json;
using ChosenPath = std::future<std::optional<std::filesystem::path>>;

// A responder that answers `dropped_text` when its task ends without an
// answer: thrown away at shutdown, or left by an escaped exception.
class TaskAnswer {
 public:
  // `dropped_text` is kept as a view, so its characters must outlive the task; the callers here
  // pass constants.
  TaskAnswer(command::Responder respond, std::string_view dropped_text)
      : respond_(std::move(respond)), dropped_text_(dropped_text) {}
  // Needed to carry the answer into the task's closure. The destructor also runs on the moved-from
  // object, so this relies on a moved-from responder no longer being pending.
  TaskAnswer(TaskAnswer&&) = default;
  TaskAnswer& operator=(TaskAnswer&&) = delete;
  ~TaskAnswer() {
    if (respond_.pending()) respond_(base::fail(std::string(dropped_text_)));
  }

  void operator()(base::Result<json> outcome) {
    // The value goes from sorted to insertion-ordered JSON, so its members stay in the byte order
    // of their names.
    if (!outcome) {
      respond_(std::unexpected(std::move(outcome).error()));
    } else {
      respond_(nlohmann::ordered_json(std::move(outcome).value()));
    }
  }

 private:
  command::Responder respond_;
  std::string_view dropped_text_;
};

// Runs `work` on the blocking pool and answers its outcome; a task that
// throws or is thrown away answers `failed_text`.
template <class Work>
void on_pool(const command::TaskRunner& blocking, command::Responder&& respond, std::string_view failed_text,
             Work work) {
  // The closure owns the answer. If the runner destroys it without running it, the destructor of
  // `answer` still responds with `failed_text`.
  blocking([answer = TaskAnswer(std::move(respond), failed_text), work = std::move(work)]() mutable {
    try {
      answer(work());
    } catch (...) {
      // `answer` gives the task's failure text as it goes.
    }
  });
}

// A "chat" or "search" without "requestId" is no question here and goes to the blocking route at
// the end of cloud_qa. The id's value is not looked at.
bool is_question(std::string_view action, const json& body) {
  return (action == "chat" || action == "search") && body.is_object() && body.contains("requestId");
}

// The blocking OK/Cancel question before a delete, over the main window.
bool confirm_delete(const std::function<shell::WindowShell*()>& window_shell) {
  shell::WindowShell* shell = window_shell ? window_shell() : nullptr;
  // With no window to ask in, the delete counts as refused.
  if (shell == nullptr) return false;
  // Shared because a promise cannot be copied, while a callback type such as std::function demands
  // copyable captures. It takes one value only, so the callback may run just once.
  auto answered = std::make_shared<std::promise<bool>>();
  std::future<bool> answer = answered->get_future();
  shell->show_message_dialog({.kind = shell::MessageKind::Warning,
                              .buttons = shell::MessageButtons::OkCancel,
                              .title = std::string(kQaDeleteTitle),
                              .text = std::string(kQaDeleteQuestion)},
                             [answered](bool ok) { answered->set_value(ok); });
  // Holds the calling thread until the dialog is answered. The blocking route, whose client gets
  // this function, runs on the pool.
  return answer.get();
}

}  // namespace

// Each branch moves from `respond` and `body`, so each has to return before the next test. The
// tasks capture `routes` as a shared pointer, which keeps the handlers alive until the last task
// ends. `channel` is used by questions alone and dropped for other actions.
void cloud_qa(std::shared_ptr<const CloudQaRoutes> routes, const command::TaskRunner& blocking,
              std::string action, json body, std::optional<QaEventSink> channel, command::Responder&& respond) {
  if (action == "save_image") {
    on_pool(blocking, std::move(respond), kQaImageSaveTaskFailedText,
            [routes, body = std::move(body)]() -> base::Result<json> {
              const std::string language = routes->settings_language ? routes->settings_language() : "";
              // A request that fails here returns before a dialog is opened.
              TRY_ASSIGN(QaSaveImageRequest request, qa_save_image_request(body, language));
              // The future is passed on as it is; this task does not wait on it before calling
              // save_image.
              ChosenPath chosen = routes->save_dialog(std::move(request.dialog));
              return routes->save_image(std::move(chosen), std::move(request.image.bytes));
            });
    return;
  }
  if (action == "begin") {
    // Only the registry's short lock: answered in place.
    TaskAnswer(std::move(respond), shell::kUnansweredText)(routes->begin(action, body));
    return;
  }
  if (is_question(action, body)) {
    // `mutable` lets the task move its input out, so the closure can run only once.
    on_pool(blocking, std::move(respond), shell::kUnansweredText,
            [routes, input = QaJobInput{.root = routes->account_home,
                                        .action = std::move(action),
                                        .body = std::move(body),
                                        .channel = std::move(channel)}]() mutable {
              return routes->job(std::move(input));
            });
    return;
  }
  if (action == "cancel") {
    on_pool(blocking, std::move(respond), shell::kUnansweredText,
            [routes, body = std::move(body)] { return routes->cancel(body); });
    return;
  }
  // Takes whatever is left, including action names unknown to this function; judging them is up to
  // the blocking route.
  on_pool(blocking, std::move(respond), kQaBlockingTaskFailedText,
          [routes, action = std::move(action), body = std::move(body)] { return routes->blocking(action, body); });
}

// The handlers hold their own copies of the home folder and the account, and share the account
// context.
std::shared_ptr<const CloudQaRoutes> cloud_qa_routes(CloudQaServices services) {
  auto routes = std::make_shared<CloudQaRoutes>();
  const auto context = services.account;
  const std::filesystem::path home = services.account_home;
  // A raw pointer that the handlers keep: a registry passed in must outlive the routes and their
  // running tasks. Without one, the registry of qa_request_registry() serves.
  QaRequestRegistry* registry = services.registry != nullptr ? services.registry : &qa_request_registry();
  const QaAccount account = QaAccount::of(context, home);

  QaClientServices client;
  client.account_home = home;
  client.account = account;
  client.confirm_delete = [window_shell = services.window_shell] { return confirm_delete(window_shell); };
  client.mark_session_deleted = [context, home](std::string_view session_id) -> base::Result<void> {
    // Read at each deletion, not when the routes are built, so the mark is filed under the hub
    // configured at that moment. An address that fails validation is used as it was configured.
    const std::string configured = account::read_hub_config(*context);
    const auto hub = account::validate_service_address(configured);
    return qa_mark_session_deleted(home, hub ? *hub : configured, session_id);
  };
  client.image = [home, account](const QaImageCall& call) { return qa_image_branch(home, account, call); };
  routes->blocking = [client = std::move(client)](std::string_view action, const json& body) {
    return qa_blocking_actions(client, action, body);
  };
  routes->begin = [registry](std::string_view action, const json& body) {
    return qa_begin(*registry, action, body);
  };
  QaJobServices job;
  job.registry = registry;
  job.account = account;
  job.start_cloud_cancel = [](QaCloudTarget target, std::string request_id) {
    qa_start_cancel_task(std::move(target), std::move(request_id));
  };
  // `job` stays constant inside the closure, so questions running side by side share one set of
  // services and only `input` belongs to the call.
  routes->job = [job = std::move(job)](QaJobInput input) { return qa_job_task(job, std::move(input)); };
  routes->cancel = [registry](const json& body) { return qa_cancel_action(*registry, body); };
  routes->settings_language = std::move(services.settings_language);
  // The window is looked up for each dialog, so the routes can be built before it exists.
  routes->save_dialog = [window_shell = services.window_shell](shell::FileDialogOptions options) {
    shell::WindowShell* shell = window_shell ? window_shell() : nullptr;
    if (shell == nullptr) {
      // No window: the dialog counts as cancelled.
      std::promise<std::optional<std::filesystem::path>> none;
      // Makes the future ready at once, so whoever waits on it does not block.
      none.set_value(std::nullopt);
      return none.get_future();
    }
    return qa_show_save_dialog(*shell, std::move(options));
  };
  routes->save_image = [](ChosenPath chosen, std::string bytes) { return qa_save_image(std::move(chosen), bytes); };
  routes->account_home = home;
  return routes;
}

void register_cloud_qa_command(command::CommandTable& table, CloudQaServices services) {
  table.add_deferred("cloud_qa", [routes = cloud_qa_routes(std::move(services))](
                                     const command::CommandContext& context, std::string action, json body,
                                     std::optional<shell::Channel> on_event, command::Responder&& respond) {
    // Stays empty when the page passed no channel. Otherwise the sink owns the channel and returns
    // the outcome of try_send to the job for each event.
    std::optional<QaEventSink> channel;
    if (on_event) {
      channel = [page = std::move(*on_event)](nlohmann::ordered_json message) {
        return page.try_send(std::move(message));
      };
    }
    cloud_qa(routes, context.blocking, std::move(action), std::move(body), std::move(channel), std::move(respond));
  });
}

}  // namespace zelqa::knowledge
