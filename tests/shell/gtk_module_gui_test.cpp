// The GTK module's C contract under a real display (Xvfb): texts cross it
// byte for byte, and what the executable's handlers throw stops at its fence
// instead of unwinding through GTK.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/bridge_protocol.h"
#include "shell/gtk_module.h"
#include "shell/responder.h"
#include "shell_harness.h"
#include "test_commands.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::shell {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Recorder;
using ::testing::UnorderedElementsAreArray;

using Message = std::pair<std::string, std::string>;  // view label, body

// Records every event; throws from the handlers when the text asks for it.
class ThrowingEvents : public BackendEvents {
 public:
  // The event is recorded before the throw, so a test can tell that the handler was reached even
  // though it never returned normally. The body is copied by length into an owned string, which
  // keeps an embedded NUL and outlives the view.
  void on_script_message(const std::string& view_label, std::string_view body) override {
    messages.add({view_label, std::string(body)});
    if (body == "throw:std") throw std::runtime_error("the message handler failed");
    // An int does not derive from std::exception, so this gets past a fence that catches just that
    // type; it takes a catch-all to stop it.
    if (body == "throw:other") throw 42;
  }
  void on_page_load(const std::string& view_label, const PageLoadEvent& event) override {
    loads.add(view_label + " " + page_load_kind_name(event.kind) + " " + event.url);
    if (event.url.find("load-throws") != std::string::npos)
      throw std::runtime_error("the load hook failed");
  }
  // True lets the navigation go on. The URL is recorded first, so a refused navigation still
  // leaves a trace to wait for.
  bool on_navigation(const std::string&, const std::string& url) override {
    navigations.add(url);
    if (url.find("filter-throws") != std::string::npos) throw std::logic_error("the filter failed");
    return true;
  }
  void on_window_event(const std::string&, WindowEvent) override {}
  void on_last_window_closed() override {}

  // The window thread fills these while the test thread reads them; Recorder does the locking.
  Recorder<Message> messages;
  Recorder<std::string> loads;
  Recorder<std::string> navigations;
};

// The module's backend driven directly, its loop on a thread of its own.
class BackendLoop {
 public:
  // Blocks until the loop runs or the module fails to load, and leaves the outcome in error_. The
  // loop thread reports through the promise instead of writing error_ itself, so that string
  // belongs to the constructing thread. `events` is held by reference and must outlive this
  // object.
  explicit BackendLoop(BackendEvents& events) {
    std::promise<std::string> started;
    auto started_future = started.get_future();
    thread_ = std::thread([this, &events, started = std::move(started)]() mutable {
      auto loaded = load_gtk_backend();
      if (!loaded) {
        started.set_value(loaded.error().message);
        return;
      }
      // Set before the promise is fulfilled, so once the constructor has its answer the other
      // thread can see the pointer.
      backend_ = std::move(loaded).value();
      backend_->set_events(&events);
      // The empty string means started without an error. run() then holds this thread until quit,
      // which keeps the captured promise alive for the callback.
      backend_->run([&started] { started.set_value(""); });
      // The backend is destroyed on the thread that loaded it and ran its loop, not on the one
      // that runs the destructor below.
      backend_.reset();
    });
    if (started_future.wait_for(zelqa::testing::kHangLimit) != std::future_status::ready) {
      error_ = "the event loop did not start";
      return;
    }
    error_ = started_future.get();
  }

  ~BackendLoop() {
    // With an error there may be no backend to post to, hence the test. quit goes through the
    // queue so that it runs on the window thread, and the join lets that thread finish with the
    // members before they are destroyed.
    if (error_.empty()) backend_->post_to_main([this] { backend_->quit(0); });
    thread_.join();
  }

  const std::string& error() const { return error_; }
  // Valid only while error() is empty, since a failed load leaves the pointer null. The tests wrap
  // their calls in on_main, apart from post_to_main, which is meant to be called from outside.
  Backend& backend() { return *backend_; }

  // Runs `f` on the window thread and waits for its result.
  template <class F>
  auto on_main(F f) -> decltype(f()) {
    // A packaged_task can only be moved; behind a shared_ptr the posted lambda can be copied and
    // keeps the task alive. What `f` throws is stored in the future and rethrown to the caller by
    // get(), so it never reaches the module. Do not call this from the window thread: it would
    // wait for itself.
    auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
    auto future = task->get_future();
    backend_->post_to_main([task] { (*task)(); });
    if (future.wait_for(zelqa::testing::kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the window thread did not run the task in time";
      // Callers pass lambdas that capture their locals by reference. Returning here would leave a
      // queued task pointing at a dead stack frame, so the process ends instead.
      std::abort();
    }
    return future.get();
  }

 private:
  std::thread thread_;
  std::unique_ptr<Backend> backend_;
  std::string error_;
};

// The script that posts `body` to the bridge's message handler as it stands.
std::string post_script(const std::string& body) {
  return "window.webkit.messageHandlers.zelqa.postMessage(" + nlohmann::json(body).dump() + ");";
}

// Polls `recorder` until it holds `item` (web processes start slowly on a
// loaded machine).
template <class T>
bool wait_for_item(Recorder<T>& recorder, const T& item) {
  const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Works on a copy, so the recorder is not locked during the search. Recorder::wait_for would
    // not do here: it counts items, and how many other events come before the wanted one is not
    // fixed.
    const auto items = recorder.items();
    if (std::find(items.begin(), items.end(), item) != items.end()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class GtkModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built here and not in a constructor, so that a failed start can end the test through the
    // assertion below.
    loop_ = std::make_unique<BackendLoop>(events_);
    ASSERT_EQ(loop_->error(), "");
  }

  // A window `window` holding one view per label, each on the embedded page.
  void open(const std::string& window, const std::vector<std::string>& views,
            const std::string& title) {
    // A failed assertion returns from this helper alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE. Inside the lambda TRY hands the first error back as the result, and
    // the remaining views are not added.
    ASSERT_THAT(loop_->on_main([&]() -> base::Result<void> {
      TRY(loop_->backend().create_window(
          {.label = window, .title = title, .inner_size = {800, 600}}));
      for (std::size_t i = 0; i < views.size(); ++i) {
        WebViewSpec spec;
        spec.label = views[i];
        spec.url = "zelqa://app/index.html";
        // Directories are named by index, view0, view1 and so on, because a label may hold a NUL,
        // which no file path can carry. Each view gets its own directory, with its cache inside.
        spec.data_dir = temp_ / ("view" + std::to_string(i));
        spec.cache_dir = temp_ / ("view" + std::to_string(i)) / "cache";
        spec.bounds = {0, 0, 400, 300};
        TRY(loop_->backend().add_web_view(window, spec));
      }
      return base::ok();
    }),
                testing::Succeeds());
    // Scripts are evaluated only after the page has finished loading, so a load still under way
    // cannot discard them.
    for (const auto& view : views) {
      ASSERT_TRUE(wait_for_item(events_.loads, view + " Finished zelqa://app/index.html")) << view;
    }
  }

  void evaluate(const std::string& view, const std::string& script) {
    ASSERT_THAT(loop_->on_main([&] { return loop_->backend().evaluate_script(view, script); }),
                testing::Succeeds());
  }

  // The order matters: members are destroyed in reverse, so loop_ goes first and joins the window
  // thread before the events and the directory that thread uses.
  ThrowingEvents events_;
  testing::TempDir temp_;
  std::unique_ptr<BackendLoop> loop_;
};

// Labels, titles and message bodies cross the contract byte for byte: UTF-8
// of every length, an embedded NUL, an empty text and a long one, the way
// the C++ interface before it carried them.
TEST_F(GtkModuleTest, TextsCrossByteForByte) {
  // The s suffix keeps the length of the literal; without it the string would end at the NUL and
  // the case would test nothing.
  const std::string window = "fenêtre ☃ \0 end"s;
  const std::vector<std::string> views = {"plain", "vüé 名 😀", "nul\0inside"s};
  const std::string title = "Zelqa — «数据» 😀";
  ASSERT_NO_FATAL_FAILURE(open(window, views, title));

  EXPECT_TRUE(loop_->on_main([&] { return loop_->backend().has_window(window); }));
  // The check above would also pass if creating and looking up both cut the label at the NUL.
  // Finding the window under this shorter name would give that away.
  EXPECT_FALSE(loop_->on_main([&] { return loop_->backend().has_window("fenêtre ☃ "); }))
      << "the label was cut at its NUL";
  EXPECT_THAT(loop_->on_main([&] { return loop_->backend().web_view_labels(); }),
              UnorderedElementsAreArray(views));
  const std::string shown_title = loop_->on_main([&] {
    std::string found;
    // The caller owns the returned list but not the windows in it, so just the list is freed. A
    // window may have no title, hence the null test, and the text is copied because GTK owns it.
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      const char* text = gtk_window_get_title(GTK_WINDOW(item->data));
      if (text != nullptr && title == text) found = text;
    }
    g_list_free(toplevels);
    return found;
  });
  EXPECT_EQ(shown_title, title);

  // The characters take two, three and four bytes in UTF-8, and the last body is 200000 + 4 =
  // 200004 bytes long. Five bodies in three views make 15 messages.
  const std::vector<std::string> bodies = {"plain text", "ü é 名 😀 𝄞", "before\0after"s, "",
                                           std::string(200000, 'x') + "😀"};
  std::vector<Message> expected;
  for (const auto& view : views) {
    for (const auto& body : bodies) {
      evaluate(view, post_script(body));
      expected.emplace_back(view, body);
    }
  }
  ASSERT_TRUE(events_.messages.wait_for(expected.size(), zelqa::testing::kHangLimit));
  const auto received = events_.messages.items();
  for (const auto& item : expected) {
    // The trace names the size and not the body, which would flood the log for the long one.
    SCOPED_TRACE("view " + item.first + ", body of " + std::to_string(item.second.size()) +
                 " bytes");
    // A count of one catches both a lost and a doubled message, and does not depend on the order
    // in which the views deliver. The size check after the loop catches extras, such as an altered
    // body.
    EXPECT_EQ(std::count(received.begin(), received.end(), item), 1);
  }
  EXPECT_EQ(received.size(), expected.size());
}

// What a script-message handler, a navigation filter, a page-load hook or a
// posted task throws stops at the contract: the event is dropped (a throwing
// filter refuses its navigation), and the window goes on delivering the next
// ones.
TEST_F(GtkModuleTest, ThrowsStopAtTheFence) {
  ASSERT_NO_FATAL_FAILURE(open("main", {"ui"}, "Zelqa"));

  // One script posts all three, in order, so the last arriving shows that delivery survived both
  // throws. The exact count of three below also shows that a throwing event is not delivered
  // again.
  evaluate("ui",
           post_script("throw:std") + post_script("throw:other") + post_script("after the throws"));
  ASSERT_TRUE(wait_for_item(events_.messages, Message{"ui", "after the throws"}));
  const auto messages = events_.messages.items();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].second, "throw:std");
  EXPECT_EQ(messages[1].second, "throw:other");

  // The call is expected to succeed although the filter then refuses: the refusal shows up in the
  // recorded events, not in this result. The query tells this navigation from the others to the
  // same page.
  ASSERT_THAT(loop_->on_main([&] {
    return loop_->backend().navigate("ui", "zelqa://app/index.html?filter-throws=1");
  }),
              testing::Succeeds());
  ASSERT_TRUE(
      wait_for_item(events_.navigations, std::string("zelqa://app/index.html?filter-throws=1")));
  ASSERT_THAT(loop_->on_main([&] {
    return loop_->backend().navigate("ui", "zelqa://app/index.html?load-throws=1");
  }),
              testing::Succeeds());
  ASSERT_TRUE(
      wait_for_item(events_.loads, std::string("ui Finished zelqa://app/index.html?load-throws=1")))
      << "the load that threw on Started still finished";
  // Checked only after a later navigation has finished. Right after the filter ran, a load wrongly
  // let through might not have reported yet, and the check would pass too early.
  EXPECT_THAT(events_.loads.items(), Not(Contains(HasSubstr("filter-throws"))))
      << "a navigation whose filter threw was refused";

  // Posted directly because on_main would catch the exception in its packaged_task and the fence
  // would never see it. The on_main call that follows returns 7 only if the loop still runs tasks.
  loop_->backend().post_to_main([] { throw std::runtime_error("the task failed"); });
  EXPECT_EQ(loop_->on_main([] { return 7; }), 7);
  EXPECT_THAT(loop_->on_main([&] { return loop_->backend().window_inner_size("main"); }),
              testing::HoldsValue(::testing::Field(&Size::width, ::testing::Gt(0))));
  evaluate("ui", post_script("still delivered"));
  EXPECT_TRUE(wait_for_item(events_.messages, Message{"ui", "still delivered"}));
}

// The open dialog of GTK type `type`, if there is one.
GtkDialog* open_dialog(GType type) {
  // Must run on the window thread. If several dialogs match, the last in the list wins, so the
  // answer is clear only with one open. The pointer is borrowed: look the dialog up again in each
  // task instead of keeping it.
  GtkDialog* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type)) found = GTK_DIALOG(item->data);
  }
  g_list_free(toplevels);
  return found;
}

// The label of the button of `dialog` that gives `response`, or "" when there is none.
std::string button_label(GtkDialog* dialog, GtkResponseType response) {
  // Both a missing button and a button without a label give a null pointer, which must not be made
  // into a std::string. The text comes back raw, with the mnemonic underscore, so the tests expect
  // "确定(_O)" in full.
  GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
  const char* label = button != nullptr && GTK_IS_BUTTON(button)
                          ? gtk_button_get_label(GTK_BUTTON(button))
                          : nullptr;
  return label != nullptr ? label : "";
}

// Buttons worded by the caller (in the program's language, not the system's)
// show those words and answer as the toolkit's own would: clicking the accept
// button answers true, the cancel button false. A file dialog's buttons too.
TEST_F(GtkModuleTest, DialogButtonsCarryTheCallersWords) {
  struct Case {
    MessageButtons buttons;
    GtkResponseType accept;
    GtkResponseType cancel;
    bool click_accept;
  };
  // Each button set appears twice, once per button, so a dialog that gave the same answer to both
  // clicks would fail.
  for (const Case& c : {Case{MessageButtons::OkCancel, GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, true},
                        Case{MessageButtons::OkCancel, GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, false},
                        Case{MessageButtons::YesNo, GTK_RESPONSE_YES, GTK_RESPONSE_NO, true},
                        Case{MessageButtons::YesNo, GTK_RESPONSE_YES, GTK_RESPONSE_NO, false}}) {
    SCOPED_TRACE(c.click_accept ? "accept" : "cancel");
    Recorder<bool> answers;
    // Opening, reading and clicking happen in one task, which relies on show_message_dialog
    // returning while the dialog is still open. The answer is recorded separately and waited for
    // afterwards.
    const auto labels = loop_->on_main([&] {
      loop_->backend().show_message_dialog({.buttons = c.buttons,
                                            .title = "退出登录",
                                            .text = "继续？",
                                            .accept_label = "确定(_O)",
                                            .cancel_label = "取消(_C)"},
                                           [&](bool accepted) { answers.add(accepted); });
      GtkDialog* dialog = open_dialog(GTK_TYPE_MESSAGE_DIALOG);
      // An empty pair makes the comparison below fail with a readable message instead of passing a
      // null dialog to GTK.
      if (dialog == nullptr) return std::pair<std::string, std::string>{};
      // Read before the click, since answering may close the dialog and take its buttons along.
      std::pair labels{button_label(dialog, c.accept), button_label(dialog, c.cancel)};
      // Clicks the real button instead of sending a response to the dialog, so it also proves that
      // the reworded button is tied to the right response.
      gtk_button_clicked(GTK_BUTTON(
          gtk_dialog_get_widget_for_response(dialog, c.click_accept ? c.accept : c.cancel)));
      return labels;
    });
    EXPECT_EQ(labels, (std::pair<std::string, std::string>{"确定(_O)", "取消(_C)"}));
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(answers.items(), std::vector<bool>{c.click_accept});
  }

  // An answer is either a list of paths or, when the dialog is cancelled, nullopt.
  Recorder<std::optional<std::vector<std::filesystem::path>>> chosen;
  const auto labels = loop_->on_main([&] {
    loop_->backend().show_file_dialog({.kind = FileDialogKind::SaveFile,
                                       .title = "导出对话",
                                       .accept_label = "保存(_S)",
                                       .cancel_label = "取消(_C)"},
                                      [&](auto paths) { chosen.add(std::move(paths)); });
    GtkDialog* dialog = open_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
    if (dialog == nullptr) return std::pair<std::string, std::string>{};
    std::pair labels{button_label(dialog, GTK_RESPONSE_ACCEPT),
                     button_label(dialog, GTK_RESPONSE_CANCEL)};
    gtk_dialog_response(dialog, GTK_RESPONSE_CANCEL);
    return labels;
  });
  EXPECT_EQ(labels, (std::pair<std::string, std::string>{"保存(_S)", "取消(_C)"}));
  ASSERT_TRUE(chosen.wait_for(1));
  EXPECT_EQ(chosen.items().front(), std::nullopt);
}

// Dialog options go in and answers come back across the contract: each
// button's answer, a UTF-8 path chosen in a save dialog, and an answer
// function that throws, after which the next dialog still answers.
TEST_F(GtkModuleTest, DialogAnswersCrossTheContract) {
  struct Case {
    const char* what;
    MessageButtons buttons;
    GtkResponseType response;
    bool accepted;
  };
  for (const Case& c : {Case{"OK", MessageButtons::Ok, GTK_RESPONSE_OK, true},
                        Case{"Cancel", MessageButtons::OkCancel, GTK_RESPONSE_CANCEL, false},
                        Case{"Yes", MessageButtons::YesNo, GTK_RESPONSE_YES, true},
                        Case{"No", MessageButtons::YesNo, GTK_RESPONSE_NO, false}}) {
    SCOPED_TRACE(c.what);
    Recorder<bool> answers;
    // False means that no dialog opened or that its title changed on the way; in both cases no
    // response is sent, and the test stops before waiting for an answer.
    const bool responded = loop_->on_main([&] {
      loop_->backend().show_message_dialog(
          {.buttons = c.buttons, .title = "Frage ü 😀", .text = "Weiter?"},
          [&](bool accepted) { answers.add(accepted); });
      GtkDialog* dialog = open_dialog(GTK_TYPE_MESSAGE_DIALOG);
      if (dialog == nullptr || gtk_window_get_title(GTK_WINDOW(dialog)) != std::string("Frage ü 😀"))
        return false;
      gtk_dialog_response(dialog, c.response);
      return true;
    });
    ASSERT_TRUE(responded);
    ASSERT_TRUE(answers.wait_for(1));
    EXPECT_EQ(answers.items(), std::vector<bool>{c.accepted});
  }

  const std::filesystem::path folder = temp_ / "dossier é 名";
  // The folder has to exist before the dialog is asked to start in it.
  std::filesystem::create_directories(folder);
  Recorder<std::optional<std::vector<std::filesystem::path>>> chosen;
  // The task returns with the dialog still open, so the loop can go on turning; `chosen` is
  // therefore declared outside it.
  ASSERT_TRUE(loop_->on_main([&] {
    loop_->backend().show_file_dialog({.kind = FileDialogKind::SaveFile,
                                       .title = "Sichern",
                                       .starting_dir = folder,
                                       .default_name = "résumé 😀.txt"},
                                      [&](auto paths) { chosen.add(std::move(paths)); });
    return open_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG) != nullptr;
  }));
  // The chooser takes the folder in over a few turns of the loop and checks
  // the name in the background, which an answer given too early can lose: the
  // test answers as a user would, again while the dialog stays open.
  const std::filesystem::path expected = folder / "résumé 😀.txt";
  bool answered = false;
  for (const auto until = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
       !answered && std::chrono::steady_clock::now() < until;) {
    loop_->on_main([&] {
      GtkDialog* dialog = open_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG);
      char* name =
          dialog != nullptr ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)) : nullptr;
      // Accepts only once the chooser reports the full expected path, folder and name. After the
      // dialog has closed, the lookup gives null and nothing more is sent. The name is an
      // allocated copy, and g_free takes null as well.
      if (name != nullptr && expected == name) gtk_dialog_response(dialog, GTK_RESPONSE_ACCEPT);
      g_free(name);
    });
    // Returns as soon as the answer comes; after 2 seconds without one, the loop looks at the
    // dialog again.
    answered = chosen.wait_for(1, 2s);
  }
  ASSERT_TRUE(answered) << "the save dialog never answered";
  // Accepting may have been sent more than once, yet exactly one answer may come out.
  ASSERT_EQ(chosen.items().size(), 1u);
  EXPECT_EQ(chosen.items().front(), std::optional(std::vector{expected}));

  // If the exception came out of gtk_dialog_response, on_main would rethrow it here, so getting
  // true also shows that the call returned normally.
  ASSERT_TRUE(loop_->on_main([&] {
    loop_->backend().show_message_dialog({.text = "throws"},
                                         [](bool) { throw std::runtime_error("answer failed"); });
    GtkDialog* dialog = open_dialog(GTK_TYPE_MESSAGE_DIALOG);
    if (dialog == nullptr) return false;
    gtk_dialog_response(dialog, GTK_RESPONSE_OK);
    return true;
  }));
  Recorder<bool> after;
  ASSERT_TRUE(loop_->on_main([&] {
    loop_->backend().show_message_dialog({.text = "after"},
                                         [&](bool accepted) { after.add(accepted); });
    GtkDialog* dialog = open_dialog(GTK_TYPE_MESSAGE_DIALOG);
    if (dialog == nullptr) return false;
    gtk_dialog_response(dialog, GTK_RESPONSE_OK);
    return true;
  }));
  ASSERT_TRUE(after.wait_for(1));
  EXPECT_EQ(after.items(), std::vector<bool>{true});
}

// Through the whole shell: a built-in command that throws on the window
// thread rejects its call as unanswered, and the page's next call works.
TEST(GtkModuleShellTest, ThrowingBuiltinCommandLeavesTheWindowWorking) {
  testing::TempDir temp;
  Recorder<nlohmann::json> reports;
  testing::ShellHarness harness([] { return load_gtk_backend(); },
                                [&](WindowShell& shell) {
                                  // Supplies "report" and "echo", which the page calls below. Both
                                  // this and the registration of "explode" happen on the loop
                                  // thread before the loop starts.
                                  testing::install_test_commands(shell, reports);
                                  shell.register_builtin_command(
                                      "explode",
                                      [](const std::string&, const nlohmann::json&, Responder) {
                                        // The Responder is taken by value and dropped unanswered
                                        // as the exception unwinds, so the page's promise has to
                                        // be settled without the command's help.
                                        throw std::runtime_error("the built-in command failed");
                                      });
                                });
  ASSERT_EQ(harness.error(), "");
  Recorder<std::string> loads;
  ASSERT_THAT(harness.on_main([&]() -> base::Result<void> {
    auto& shell = harness.shell();
    // Set before the view is added, so its first load cannot be missed. Started events are left
    // out, so a single entry means that the page is ready.
    shell.set_page_load_hook([&](const std::string&, const PageLoadEvent& event) {
      if (event.kind == PageLoadKind::Finished) loads.add(event.url);
    });
    TRY(shell.create_window({.label = "main", .title = "Zelqa", .inner_size = {800, 600}}));
    return shell.add_web_view("main", {.label = "ui",
                                       .url = "zelqa://app/index.html",
                                       .data_dir = temp / "ui",
                                       .fill_window = true});
  }),
              testing::Succeeds());
  ASSERT_TRUE(loads.wait_for(1, zelqa::testing::kHangLimit));

  // Builds a script function that sends a promise's outcome back through the "report" command,
  // since the test cannot see it otherwise. The tag is pasted between single quotes as it is, so
  // it must not contain a quote or a backslash.
  const auto report = [](const std::string& tag) {
    return "function (v) { return window.zelqa.invoke('report', {tag: '" + tag + "', value: v}); }";
  };
  // The second round shows that the first throw did not use up the command. In then(), the first
  // function handles success and the second rejection: a call that wrongly resolved would report
  // "explode0-resolved" instead of "explode0", which the checks below would not accept.
  for (int round = 0; round < 2; ++round) {
    const std::string tag = "explode" + std::to_string(round);
    harness.shell().evaluate_script("ui", "window.zelqa.invoke('explode', {}).then(" +
                                              report(tag + "-resolved") + ", " + report(tag) +
                                              ");");
  }
  harness.shell().evaluate_script(
      "ui", "window.zelqa.invoke('echo', {n: 1}).then(" + report("after") + ");");
  // Two rejected calls and one echo make three reports. Their order is not relied on, so the
  // checks look for each one anywhere in the list.
  ASSERT_TRUE(reports.wait_for(3, zelqa::testing::kHangLimit));
  std::vector<nlohmann::json> seen = reports.items();
  for (const char* tag : {"explode0", "explode1"}) {
    SCOPED_TRACE(tag);
    EXPECT_THAT(seen,
                Contains(nlohmann::json{{"tag", tag}, {"value", kUnansweredText}}));
  }
  EXPECT_THAT(seen, Contains(nlohmann::json{{"tag", "after"}, {"value", {{"n", 1}}}}));
}

}  // namespace
}  // namespace zelqa::shell
