// The answer side of one invoke call, and the channels a call may stream on.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <string>
#include <string_view>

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
  // Which page the view shows: a number that changes whenever the view starts
  // loading another page or is closed, so that a channel, which belongs to
  // the page that made it, can tell that its handler is gone. A sink that
  // cannot tell answers the same number always.
  virtual std::uint64_t page_of(const std::string& view_label) {
    static_cast<void>(view_label);
    return 0;
  }
};

// A channel object that the page passed in a call's arguments
// (`new window.zelqa.Channel(handler)`); messages reach that handler while the
// page lives. Copyable; sending after the shell is gone does nothing.
class Channel {
 public:
  // The value the page sent for the argument, or an error naming what it got.
  static base::Result<Channel> decode(const nlohmann::json& value, std::string view_label,
                                      std::weak_ptr<BridgeSink> sink);

  // The message reaches the page with its keys in the order it was built.
  void send(nlohmann::ordered_json message) const;
  // The same, when the page that made the channel is still shown: false,
  // sending nothing, once the shell is gone or the view has loaded another
  // page or closed since.
  bool try_send(nlohmann::ordered_json message) const;
  std::int64_t id() const { return id_; }
  const std::string& view_label() const { return view_label_; }

 private:
  Channel(std::int64_t id, std::string view_label, std::weak_ptr<BridgeSink> sink, std::uint64_t page)
      : id_(id), view_label_(std::move(view_label)), sink_(std::move(sink)), page_(page) {}

  std::int64_t id_;
  std::string view_label_;
  std::weak_ptr<BridgeSink> sink_;
  std::uint64_t page_;
};

// The answer to a call that ended without one: its task was thrown away at
// shutdown, or a handler let its responder go unanswered.
inline constexpr std::string_view kUnansweredText = "操作已取消";

// Answers one call exactly once, from any thread: the one answer type of the
// invoke road, from the bridge through the command gate and table to a body.
// Answering consumes it; a responder that goes unanswered (the handler forgot,
// threw, or was dropped at shutdown) rejects the call with kUnansweredText,
// so the page's promise always settles.
class Responder {
 public:
  using Answer = base::Result<nlohmann::ordered_json>;
  using Function = std::move_only_function<void(Answer)>;
  // Opens a channel object that the page passed as an argument value.
  using ChannelOpener = std::function<base::Result<Channel>(const nlohmann::json& value)>;

  // Answers nothing and owes nothing.
  Responder() = default;
  // Answers through `answer`; channels through `channels` (none when empty).
  // Implicit on purpose: tests and other callers hand their own function.
  Responder(Function answer, ChannelOpener channels = {});
  // A call the page made through the bridge of `view_label`: the answer and
  // the channels go to that view through `sink`.
  Responder(std::string view_label, std::int64_t call_id, std::weak_ptr<BridgeSink> sink);
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { drop(); }

  // Answers the call: a success resolves with its value, an error rejects
  // with its text. Answering twice is a bug. The answer function's own
  // failure has nobody left to tell and is swallowed.
  void operator()(Answer answer) noexcept;
  // The value reaches the page with its keys in the value's own order.
  void resolve(nlohmann::ordered_json value) && { (*this)(std::move(value)); }
  void reject(std::string error_text) && { (*this)(base::fail(std::move(error_text))); }
  void answer(Answer result) && { (*this)(std::move(result)); }

  // True while the call still waits for its answer.
  bool pending() const noexcept { return static_cast<bool>(answer_); }

  // A channel argument of this call, bound to the calling view.
  base::Result<Channel> channel(const nlohmann::json& value) const;

 private:
  void drop() noexcept;

  Function answer_;
  ChannelOpener channels_;
};

}  // namespace zelqa::shell
