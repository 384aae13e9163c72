// The commands the bridge tests call, and the cases both backends must answer
// alike.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/window_shell.h"
#include "shell_harness.h"

namespace zelqa::testing {

// Installs: "echo" (answers its arguments), "fail" (rejects with "boom: " and
// args.text), "label" (answers the calling view's label), "forget" (drops its
// responder), "throw" (throws), "stream" (sends 0, 1, 2 on args.onEvent, then
// answers "done"), "stream_record" (sends one object whose keys are not in
// ascending order on args.onEvent, then answers null), "report" (records its
// arguments, answers null).
inline void install_test_commands(shell::WindowShell& shell, Recorder<nlohmann::json>& reports) {
  shell.set_invoke_handler([&reports](std::string label, std::string name, nlohmann::json args,
                                      shell::Responder responder) {
    if (name == "echo") {
      std::move(responder).resolve(std::move(args));
    } else if (name == "fail") {
      std::move(responder).reject("boom: " + args.value("text", std::string()));
    } else if (name == "label") {
      std::move(responder).resolve(label);
    } else if (name == "forget") {
      // The responder goes out of scope unanswered.
    } else if (name == "throw") {
      throw std::runtime_error("escaped");
    } else if (name == "stream") {
      auto channel = responder.channel(args.value("onEvent", nlohmann::json()));
      if (!channel) {
        std::move(responder).reject(channel.error().message);
        return;
      }
      for (int i = 0; i < 3; ++i) channel->send(i);
      std::move(responder).resolve("done");
    } else if (name == "stream_record") {
      auto channel = responder.channel(args.value("onEvent", nlohmann::json()));
      if (!channel) {
        std::move(responder).reject(channel.error().message);
        return;
      }
      channel->send({{"type", "delta"}, {"text", "x"}, {"index", 0}});
      std::move(responder).resolve(nullptr);
    } else if (name == "report") {
      reports.add(std::move(args));
      std::move(responder).resolve(nullptr);
    } else {
      std::move(responder).reject("unknown command " + name);
    }
  });
}

struct InvokeCase {
  std::string what;
  std::string command;
  nlohmann::json args;
  bool ok;
  nlohmann::json value;
};

// command::testing::Answers that must come back unchanged through the bridge, whatever the backend.
inline std::vector<InvokeCase> invoke_cases() {
  const nlohmann::json nested = {{"a", {1, 2.5, nullptr, true}}, {"text", "Zelqa «数据» \"q\" </script>"}};
  return {
      {"an object comes back as it went", "echo", nested, true, nested},
      {"an empty object", "echo", nlohmann::json::object(), true, nlohmann::json::object()},
      {"script-looking text stays data", "echo", {{"x", "');alert(1);('"}}, true, {{"x", "');alert(1);('"}}},
      {"line separators in text", "echo", {{"x", "a\u2028b\u2029c"}}, true, {{"x", "a\u2028b\u2029c"}}},
      {"an error text rejects the promise", "fail", {{"text", "no"}}, false, "boom: no"},
      {"a dropped responder still answers", "forget", nlohmann::json::object(), false,
       shell::kUnansweredText},
      {"an escaped exception still answers", "throw", nlohmann::json::object(), false,
       shell::kUnansweredText},
      {"the label is the view's", "label", {{"label", "dsh"}}, true, "ui"},
  };
}

}  // namespace zelqa::testing
