// The local memory part of the memory view in the real program, with the
// stand-in agent started: the state read, entries saved, listed and deleted,
// the switch turned off and the memory cleared, each confirmed by the agent;
// and a change another writer made meanwhile (an entry's revision, the
// memory's generation) makes the view's stale change refused, not applied.
// What the agent kept on disk is read after each step.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "../managed_display.h"
#include "os/environment.h"
#include "../signed_in_desktop.h"
#include "testing/files.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::desktop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Polls `ready` at the pace the page is asked at, within `limit`.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = zelqa::testing::kHangLimit) {
  return testing::eventually(ready, limit, std::chrono::milliseconds(300));
}

constexpr const char* kLinId = "5d2a9c41-7e3b-4f08-a6c1-2b9e8d7f3a50";



// Has the page log `expression`'s value under `tag`.
std::string report(const std::string& tag, const std::string& expression) {
  return "(() => { try { window.zelqa.invoke('client_log', {line: " + json(tag).dump() +
         " + ' ' + JSON.stringify(" + expression + ")}); } catch (e) {} })();";
}

// `script` run once in the page's life, however often the step is polled.
std::string once(std::string key, const std::string& script) {
  for (char& c : key) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return "(() => { if (window.__e2e_" + key + ") return; window.__e2e_" + key + " = true; try { " + script +
         " } catch (e) { window.__e2e_error = String(e); } })();";
}

// The view's state: its notice, the switch, the listed titles, a read error.
const std::string kState =
    "(() => { const card = document.querySelector('[data-testid=local-memory]');"
    " if (!card) return {};"
    " const text = (s) => card.querySelector(s)?.textContent;"
    " return {badge: text('[data-testid=local-memory-badge]'), note: text('[data-testid=local-memory-note]'),"
    " error: text('[data-testid=local-memory-error]'), title: text('.card-title'),"
    " on: card.querySelector('[role=switch]')?.getAttribute('aria-checked'),"
    " editing: !!card.querySelector('[data-testid=local-memory-edit]'), thrown: window.__e2e_error,"
    " titles: Array.from(card.querySelectorAll('.mem-item strong')).map((n) => n.textContent)}; })()";

// Confirms the question the view asks, once it shows.
const std::string kConfirm =
    "const yes = () => { const b = document.querySelector('[data-testid=memory-confirm] .modal-actions button:last-child');"
    " if (b) b.click(); else setTimeout(yes, 100); }; setTimeout(yes, 100);";

std::string save_entry(const std::string& title, const std::string& content) {
  return "const card = document.querySelector('[data-testid=local-memory]');"
         "card.querySelector('.card-body .kb-row button').click();"
         "const fill = () => { const form = card.querySelector('[data-testid=local-memory-edit]');"
         " if (!form) { setTimeout(fill, 100); return; }"
         " const title = form.querySelector('input'); title.value = " + json(title).dump() + ";"
         " title.dispatchEvent(new Event('input', {bubbles: true}));"
         // One field at a time, as typed: each input renders before the next.
         " setTimeout(() => { const content = form.querySelector('textarea'); content.value = " + json(content).dump() + ";"
         " content.dispatchEvent(new Event('input', {bubbles: true})); }, 200);"
         " setTimeout(() => form.requestSubmit(), 500); };"
         "fill();";
}

std::string delete_entry(const std::string& title) {
  return "const item = Array.from(document.querySelectorAll('[data-testid=local-memory] .mem-item'))"
         ".find((li) => li.querySelector('strong')?.textContent === " + json(title).dump() + ");"
         "item.querySelectorAll('button')[1].click();" + kConfirm;
}

const std::string kReset =
    "const buttons = document.querySelectorAll('[data-testid=local-memory] .card-body .kb-row button');"
    "buttons[buttons.length - 1].click();" + kConfirm;

const std::string kSwitchOff = "document.querySelector('[data-testid=local-memory] [role=switch]').click();" + kConfirm;

bool either(const json& value, const char* chinese, const char* english) {
  return value.is_string() && (value == chinese || value == english);
}

json read_store(const fs::path& path) {
  const std::string text = testing::read_text(path);
  return text.empty() ? json() : json::parse(text, nullptr, false);
}

// Another writer's change: the store rewritten whole, as the agent does.
void rewrite_store(const fs::path& path, const std::function<void(json&)>& change) {
  json store = read_store(path);
  change(store);
  const fs::path next = path.string() + ".other";
  testing::write_text(next, store.dump(2));
  fs::rename(next, path);
}

TEST(LocalMemoryGui, SavedListedDeletedSwitchedAndClearedWithStaleChangesRefused) {
  auto display = must(ManagedDisplay::start(), "a display of the test's own");
  os::set_env("DISPLAY", display->name());
  testing::TempDir dir;
  SignedInDesktop agent;
  ASSERT_NO_FATAL_FAILURE(start_agent_desktop(dir, kLinId, agent));
  const fs::path ui_log = agent.logs / "ui.log";
  const fs::path trace = agent.logs / "trace.log";
  const fs::path stored = agent.profile / "dsh-home" / "local-memory.json";
  auto& desktop = agent.desktop;
  const auto ui = [&](const std::string& script) { desktop->shell().evaluate_script("ui", script); };
  std::string failure;
  json seen;
  // Each step: its action (run once), then the view's state polled until `ready`.
  const auto step = [&](const std::string& what, const std::string& action, const std::function<bool(const json&)>& ready) {
    if (!failure.empty()) return;
    if (!action.empty()) ui(once(what, action));
    if (!wait_for([&] {
          ui(report("e2e-memory", kState));
          seen = json::parse(last_reported(ui_log, "e2e-memory"), nullptr, false);
          return seen.is_object() && ready(seen);
        }, testing::kHangLimit)) {
      failure = what + " (" + seen.dump() + ")";
    }
  };
  const auto noted = [](const char* chinese, const char* english) {
    return [=](const json& state) { return either(state.value("note", json()), chinese, english); };
  };
  json after_save, after_delete, after_stale_delete, after_switch, after_stale_reset, after_reset;

  Driver driver(
      [&] {
        if (!wait_for([&] { return testing::read_text(trace).find("page_load dsh Finished http://127.0.0.1:") != std::string::npos; },
                      testing::kHangLimit)) {
          failure = "the agent did not start";
        }
        // The view opened once the agent runs; a read made before it is retried.
        step("state", "document.querySelector('button[data-pane=memory]').click();", [&](const json& state) {
          if (state.contains("error") && !state["error"].is_null()) {
            ui("document.querySelector('[data-testid=local-memory] .card-actions button')?.click();");
          }
          return state.value("on", "") == "true" && (state.contains("error") ? state["error"].is_null() : true) &&
                 either(state.value("badge", json()), "仅此设备", "This device only") &&
                 either(state.value("title", json()), "本地对话记忆", "Local conversation memory");
        });
        step("save first", save_entry("实验习惯", "离心前先预冷转子"), [&](const json& state) {
          return state["titles"] == json::array({"实验习惯"});
        });
        step("save second", save_entry("偏好", "图表用英文标注"), [&](const json& state) {
          return state["titles"].size() == 2 && noted("记忆已保存。", "Memory saved.")(state);
        });
        if (failure.empty()) after_save = read_store(stored);
        step("delete", delete_entry("实验习惯"), [&](const json& state) {
          return state["titles"] == json::array({"偏好"}) && noted("这条记忆已删除。", "The memory was deleted.")(state);
        });
        if (failure.empty()) {
          after_delete = read_store(stored);
          // Another writer changes the remaining entry: the view's revision is stale.
          rewrite_store(stored, [](json& store) { store["items"][0]["revision"] = std::string(64, '0'); });
        }
        step("stale delete", delete_entry("偏好"), noted("操作未确认，请刷新记忆状态后重试。",
                                                      "The change was not confirmed. Please refresh the memory and try again."));
        if (failure.empty()) after_stale_delete = read_store(stored);
        step("switch off", kSwitchOff, [&](const json& state) {
          return state.value("on", "") == "false" && noted("记忆设置已更新。", "Memory setting updated.")(state);
        });
        if (failure.empty()) {
          after_switch = read_store(stored);
          // Another writer changes the memory: the view's generation is stale.
          rewrite_store(stored, [](json& store) { store["generation"] = 7; });
        }
        step("stale reset", kReset, noted("操作未确认，请刷新记忆状态后重试。",
                                          "The change was not confirmed. Please refresh the memory and try again."));
        if (failure.empty()) after_stale_reset = read_store(stored);
        // The failed change read the memory again: now the reset is made.
        step("reset", kReset, [&](const json& state) {
          return state["titles"].empty() && noted("本地记忆已清空。", "The local memory was cleared.")(state);
        });
        if (failure.empty()) after_reset = read_store(stored);
        desktop->shell().exit(0);
        return true;
      },
      [&] { desktop->shell().exit(1); }, testing::kHangLimit * 8);
  const int code = desktop->run();
  ASSERT_TRUE(driver.finish());
  EXPECT_EQ(code, 0);
  ASSERT_EQ(failure, "");

  ASSERT_EQ(after_save["items"].size(), 2u) << after_save.dump(2);
  EXPECT_EQ(after_save["items"][0]["title"], "实验习惯");
  EXPECT_EQ(after_save["items"][0]["content"], "离心前先预冷转子");
  EXPECT_EQ(after_save["items"][0]["scope"], "account");
  EXPECT_EQ(after_save["items"][1]["content"], "图表用英文标注");
  EXPECT_EQ(after_save["enabled"], true);
  EXPECT_EQ(after_save["generation"], 0);

  ASSERT_EQ(after_delete["items"].size(), 1u) << after_delete.dump(2);
  EXPECT_EQ(after_delete["items"][0]["title"], "偏好");
  // The stale delete left the entry as the other writer had it.
  ASSERT_EQ(after_stale_delete["items"].size(), 1u) << after_stale_delete.dump(2);
  EXPECT_EQ(after_stale_delete["items"][0]["revision"], std::string(64, '0'));

  EXPECT_EQ(after_switch["enabled"], false) << after_switch.dump(2);
  EXPECT_EQ(after_switch["generation"], 1);
  // The stale reset removed nothing and moved no generation.
  EXPECT_EQ(after_stale_reset["items"].size(), 1u) << after_stale_reset.dump(2);
  EXPECT_EQ(after_stale_reset["generation"], 7);
  EXPECT_EQ(after_reset["items"], json::array()) << after_reset.dump(2);
  EXPECT_EQ(after_reset["generation"], 8);
  EXPECT_EQ(after_reset["enabled"], false);
}

}  // namespace
}  // namespace zelqa::desktop
