#include "shell/responder.h"

#include "base/json_fields.h"
#include "shell/bridge_protocol.h"

namespace zelqa::shell {

base::Result<Channel> Channel::decode(const nlohmann::json& value, std::string view_label,
                                      std::weak_ptr<BridgeSink> sink) {
  if (value.is_object()) {
    const auto id = value.find("__zelqaChannel");
    if (id != value.end() && id->is_number_integer() && value.size() == 1) {
      return Channel(id->get<std::int64_t>(), std::move(view_label), std::move(sink));
    }
  }
  return base::fail(base::invalid_type_text(value, "a channel"));
}

void Channel::send(nlohmann::json message) const {
  if (auto sink = sink_.lock()) sink->deliver(view_label_, channel_message(id_, std::move(message)));
}

Responder::Responder(std::string view_label, std::int64_t call_id, std::weak_ptr<BridgeSink> sink)
    : view_label_(std::move(view_label)), call_id_(call_id), sink_(std::move(sink)) {}

Responder::Responder(Responder&& other) noexcept
    : view_label_(std::move(other.view_label_)),
      call_id_(other.call_id_),
      sink_(std::move(other.sink_)),
      answered_(other.answered_) {
  other.answered_ = true;
}

Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (!answered_) send(false, Responder::kUnansweredText);
    view_label_ = std::move(other.view_label_);
    call_id_ = other.call_id_;
    sink_ = std::move(other.sink_);
    answered_ = other.answered_;
    other.answered_ = true;
  }
  return *this;
}

Responder::~Responder() {
  if (!answered_) send(false, kUnansweredText);
}

void Responder::resolve(nlohmann::ordered_json value) && { send(true, std::move(value)); }

void Responder::reject(std::string error_text) && { send(false, std::move(error_text)); }

void Responder::answer(base::Result<nlohmann::ordered_json> result) && {
  if (result) {
    send(true, std::move(result).value());
  } else {
    send(false, std::move(result).error().message);
  }
}

base::Result<Channel> Responder::channel(const nlohmann::json& value) const {
  return Channel::decode(value, view_label_, sink_);
}

void Responder::send(bool ok, nlohmann::ordered_json value) {
  ZELQA_ASSERT(!answered_, "an invoke call was answered twice");
  answered_ = true;
  if (auto sink = sink_.lock()) sink->deliver(view_label_, answer_message(call_id_, ok, std::move(value)));
}

}  // namespace zelqa::shell
