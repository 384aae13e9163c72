// The answer side of one invoke call, and the channels a call may stream on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::shell {

// Where bridge messages for a page go: WindowShell posts them to the window
// thread and evaluates them in the view; tests may record them. Any thread.
class BridgeSink {
 public:
  virtual ~BridgeSink() = default;
  // The message is written to the page as it stands, keys in its own order.
  virtual void deliver(const std::string& view_label, nlohmann::ordered_json message) = 0;
};

// A channel object that the page passed in a call's arguments
// (`new window.zelqa.Channel(handler)`); messages reach that handler while the
// page lives. Copyable; sending after the shell is gone does nothing.
class Channel {
 public:
  // The value the page sent for the argument, or an error naming what it got.
  static base::Result<Channel> decode(const nlohmann::json& value, std::string view_label,
                                      std::weak_ptr<BridgeSink> sink);

  void send(nlohmann::json message) const;
  std::int64_t id() const { return id_; }
  const std::string& view_label() const { return view_label_; }

 private:
  Channel(std::int64_t id, std::string view_label, std::weak_ptr<BridgeSink> sink)
      : id_(id), view_label_(std::move(view_label)), sink_(std::move(sink)) {}

  std::int64_t id_;
  std::string view_label_;
  std::weak_ptr<BridgeSink> sink_;
};

// Answers one call exactly once, from any thread. Answering consumes it
// (`std::move(responder).resolve(v)`); a responder that goes unanswered —
// the handler forgot, threw, or was dropped at shutdown — rejects the call
// with kUnansweredText, so the page's promise always settles.
class Responder {
 public:
  static constexpr const char* kUnansweredText = "the command ended without an answer";

  Responder(std::string view_label, std::int64_t call_id, std::weak_ptr<BridgeSink> sink);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // The value reaches the page with its keys in the value's own order.
  void resolve(nlohmann::ordered_json value) &&;
  void reject(std::string error_text) &&;
  // A success resolves with its value; an error rejects with its text.
  void answer(base::Result<nlohmann::ordered_json> result) &&;

  // The label of the web view the call came from, as the shell recorded it.
  const std::string& view_label() const { return view_label_; }
  // A channel argument of this call, bound to the calling view.
  base::Result<Channel> channel(const nlohmann::json& value) const;

 private:
  void send(bool ok, nlohmann::ordered_json value);

  std::string view_label_;
  std::int64_t call_id_ = 0;
  std::weak_ptr<BridgeSink> sink_;
  bool answered_ = false;
};

}  // namespace zelqa::shell
