/*
 * Carries a call's answer and its channel messages back to the page through a weakly held sink, so
 * neither keeps the sink alive. A responder holds its answer function until the call is answered;
 * an empty function means nothing is owed. Destruction and move assignment both reject a call
 * still pending.
 */
#include "shell/responder.h"

#include "base/json_fields.h"
#include "shell/bridge_protocol.h"

namespace zelqa::shell {

base::Result<Channel> Channel::decode(const nlohmann::json& value, std::string view_label,
                                      std::weak_ptr<BridgeSink> sink) {
  // {"__zelqaChannel": 7} opens channel 7; the same object with a second key is refused.
  if (value.is_object() && value.size() == 1) {
    if (const auto id = value.find("__zelqaChannel"); id != value.end()) {
      // A whole number above the signed 64-bit range is out of range, not a
      // negative id: it names no channel the page made.
      if (const auto channel_id = base::read_integer<std::int64_t>(*id)) {
        // The page number is taken now, while decoding, because try_send later compares it with
        // the page then shown.
        const auto live = sink.lock();
        const std::uint64_t page = live ? live->page_of(view_label) : 0;
        return Channel(*channel_id, std::move(view_label), std::move(sink), page);
      }
    }
  }
  return base::fail(base::invalid_type_text(value, "a channel"));
}

void Channel::send(nlohmann::ordered_json message) const {
  if (auto sink = sink_.lock()) sink->deliver(view_label_, channel_message(id_, std::move(message)));
}

bool Channel::try_send(nlohmann::ordered_json message) const {
  const auto sink = sink_.lock();
  if (!sink || sink->page_of(view_label_) != page_) return false;
  sink->deliver(view_label_, channel_message(id_, std::move(message)));
  return true;
}

Responder::Responder(Function answer, ChannelOpener channels)
    : answer_(std::move(answer)), channels_(std::move(channels)) {}

Responder::Responder(std::string view_label, std::int64_t call_id, std::weak_ptr<BridgeSink> sink)
    : answer_([view_label, call_id, sink](Answer answer) {
        // Read before the answer is moved from, since the delivery below still needs it.
        const bool ok = answer.has_value();
        nlohmann::ordered_json value =
            ok ? std::move(answer).value() : nlohmann::ordered_json(std::move(answer).error().message);
        if (auto live = sink.lock()) live->deliver(view_label, answer_message(call_id, ok, std::move(value)));
      }),
      channels_([view_label = std::move(view_label), sink = std::move(sink)](const nlohmann::json& value) {
        return Channel::decode(value, view_label, sink);
      }) {}

// A moved-from function need not be empty, so the exchange clears it; otherwise both responders
// could seem pending.
Responder::Responder(Responder&& other) noexcept
    : answer_(std::exchange(other.answer_, nullptr)), channels_(std::move(other.channels_)) {}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call held so far is rejected first, or its promise would never settle.
    drop();
    answer_ = std::exchange(other.answer_, nullptr);
    channels_ = std::move(other.channels_);
  }
  return *this;
}

void Responder::operator()(Answer answer) noexcept {
  ZELQA_ASSERT(answer_, "a call was answered twice");
  // Emptied before the call, so pending() is already false while the answer function runs and the
  // destructor cannot answer again.
  Function answer_function = std::exchange(answer_, nullptr);
  try {
    answer_function(std::move(answer));
  } catch (...) {
  }
}

void Responder::drop() noexcept {
  if (pending()) (*this)(base::fail(std::string(kUnansweredText)));
}

base::Result<Channel> Responder::channel(const nlohmann::json& value) const {
  // Calling an empty std::function would throw, so a responder without an opener returns an error.
  if (!channels_) return base::fail(base::invalid_type_text(value, "a channel"));
  return channels_(value);
}

}  // namespace zelqa::shell
