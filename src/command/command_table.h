// The command table: one entry per command, all of one form. An entry takes
// its arguments out of the call by key, refuses views other than "ui" where
// the command demands it, runs the body its subsystem registered, and answers
// the call exactly once.
//
// Each subsystem registers its bodies at start-up through its own
// `register_commands(CommandTable&, ...)`, capturing whatever state its bodies
// need; the table is then frozen behind a shared pointer to const and only
// read. Which commands exist, their entry kind, argument keys and "ui"-only
// texts are fixed in the catalogue; a body brings only the argument types, as
// its own parameters after the `const CommandContext&`:
//
//   table.add("ratings_set", [](const CommandContext&, std::string id, int vote,
//                               std::optional<std::string> comment) -> base::Result<nlohmann::json> {...});
//
// A body returns base::Result<T> for any T convertible to JSON (void answers
// null); an nlohmann::ordered_json result reaches the page in its own order.
// Every entry runs on the blocking-pool thread that the window shell handed
// the call to, so a body that blocks holds only that thread. A body that
// answers later (it talks to the window or streams) is registered with
// add_deferred and takes `Responder&&` last; it must not block, and starts
// any blocking work of its own through `CommandContext::blocking`.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command_args.h"
#include "command/command_call.h"
#include "command/command_catalog.h"
#include "base/result.h"

namespace zelqa::command {

class CommandTable {
 public:
  CommandTable();

  // Registers a body that returns its answer. Registering a name that is no
  // command, a name twice, or a body whose argument count differs from the
  // command's keys is a bug.
  template <class Body>
  void add(std::string_view name, Body body);

  // Registers a body that answers through its `Responder&&` last parameter,
  // for asynchronous entries only.
  template <class Body>
  void add_deferred(std::string_view name, Body body);

  // True when `name` is a command whose body is registered.
  bool has_entry(std::string_view name) const noexcept;
  // Registered names in catalogue order.
  std::vector<std::string_view> registered_names() const;

  // Runs a call that the gate let through, in place on the gate's thread;
  // `blocking` is where a deferred body starts its later work. A name without
  // an entry is answered like a name that is no command. Answers the call
  // exactly once, also when a body throws.
  void dispatch(CommandCall call, const TaskRunner& blocking) const noexcept;

  class Entry;

 private:
  void add_entry(const CommandSpec& spec, std::shared_ptr<const Entry> entry);
  const CommandSpec& spec_for_registration(std::string_view name, std::size_t arg_count,
                                           bool deferred) const;

  std::vector<std::shared_ptr<const Entry>> entries_;  // by catalogue index
};

// The type-erased entry: decoding and the body are the registered template's.
class CommandTable::Entry {
 public:
  explicit Entry(const CommandSpec& spec) : spec_(spec) {}
  virtual ~Entry() = default;

  void run(CommandCall call, const TaskRunner& blocking) const noexcept;

 protected:
  // Decodes the arguments, checks the view and runs the body.
  virtual void decode_and_run(CommandCall& call, const TaskRunner& blocking) const = 0;
  // The "ui"-only check, after decoding; true when the call may go on.
  bool view_allowed(CommandCall& call) const;
  // Decodes the arguments in key order, then checks the calling view; on
  // either failure answers the call and gives nothing.
  template <class... Args>
  std::optional<std::tuple<Args...>> admit(CommandCall& call) const;

  const CommandSpec& spec_;
};

namespace detail {

template <class... T>
struct TypeList {};

template <class F>
struct BodySignature : BodySignature<decltype(&F::operator())> {};
template <class C, class R, class... P>
struct BodySignature<R (C::*)(P...) const> {
  using Return = R;
  using Params = TypeList<P...>;
};
template <class C, class R, class... P>
struct BodySignature<R (C::*)(P...) const noexcept> : BodySignature<R (C::*)(P...) const> {};
template <class R, class... P>
struct BodySignature<R (*)(P...)> {
  using Return = R;
  using Params = TypeList<P...>;
};

template <class R>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<base::Result<T>> : std::true_type {};

// The body's result as the answer. A record (nlohmann::ordered_json, or a
// type whose to_json writes one) keeps its member order; anything converted
// through nlohmann::json keeps that value's ascending key order.
template <class T>
CommandAnswer to_answer(base::Result<T>&& result) {
  if (!result) return base::fail(std::move(result).error().message);
  if constexpr (std::is_void_v<T>) {
    return nlohmann::ordered_json(nullptr);
  } else {
    return nlohmann::ordered_json(std::move(result).value());
  }
}

// Decodes the arguments in key order; the first failure is the answer.
template <class... Args, std::size_t... I>
base::Result<std::tuple<Args...>> decode_arguments(nlohmann::json& args, const CommandSpec& spec,
                                                   const Responder& respond,
                                                   std::index_sequence<I...>) {
  std::tuple<std::optional<Args>...> slots;
  std::optional<base::Error> error;
  [[maybe_unused]] auto one = [&]<std::size_t N, class T>() {
    if (error) return;
    auto decoded = decode_argument<T>(args, spec.name, spec.keys()[N], &respond);
    if (decoded) {
      std::get<N>(slots).emplace(std::move(decoded).value());
    } else {
      error = std::move(decoded).error();
    }
  };
  (one.template operator()<I, Args>(), ...);
  if (error) return std::unexpected(std::move(*error));
  return std::tuple<Args...>{std::move(*std::get<I>(slots))...};
}

}  // namespace detail

template <class... Args>
std::optional<std::tuple<Args...>> CommandTable::Entry::admit(CommandCall& call) const {
  auto decoded = detail::decode_arguments<Args...>(call.args, spec_, call.respond, std::index_sequence_for<Args...>{});
  if (!decoded) {
    call.respond(std::unexpected(std::move(decoded).error()));
    return std::nullopt;
  }
  if (!view_allowed(call)) return std::nullopt;
  return std::move(*decoded);
}

namespace detail {

template <class Body, class... Args>
class BlockingEntry final : public CommandTable::Entry {
 public:
  BlockingEntry(const CommandSpec& spec, Body body) : Entry(spec), body_(std::move(body)) {}

 protected:
  void decode_and_run(CommandCall& call, const TaskRunner& blocking) const override {
    auto admitted = admit<Args...>(call);
    if (!admitted) return;
    call.respond(invoke(call.view, blocking, std::move(*admitted)));
  }

 private:
  CommandAnswer invoke(std::string_view view, const TaskRunner& blocking,
                       std::tuple<Args...>&& args) const {
    const CommandContext context{view, blocking};
    return std::apply(
        [&](Args&&... values) { return to_answer(std::invoke(body_, context, std::move(values)...)); },
        std::move(args));
  }

  Body body_;
};

template <class Body, class... Args>
class DeferredEntry final : public CommandTable::Entry {
 public:
  DeferredEntry(const CommandSpec& spec, Body body) : Entry(spec), body_(std::move(body)) {}

 protected:
  void decode_and_run(CommandCall& call, const TaskRunner& blocking) const override {
    auto admitted = admit<Args...>(call);
    if (!admitted) return;
    const CommandContext context{call.view, blocking};
    // The responder stays here unless the body takes it, so a body that
    // throws first is still answered with its exception.
    std::apply(
        [&](Args&&... values) {
          std::invoke(body_, context, std::move(values)..., std::move(call.respond));
        },
        std::move(*admitted));
  }

 private:
  Body body_;
};

template <class Body, class Ctx, class... Args>
std::shared_ptr<const CommandTable::Entry> make_blocking_entry(const CommandSpec& spec, Body body,
                                                               TypeList<Ctx, Args...>) {
  static_assert(std::is_same_v<Ctx, const CommandContext&>,
                "a command body takes `const CommandContext&` first");
  static_assert(IsResult<typename BodySignature<Body>::Return>::value,
                "a command body returns base::Result<T>");
  return std::make_shared<BlockingEntry<Body, std::remove_cvref_t<Args>...>>(spec, std::move(body));
}

template <class Body, class... Args, std::size_t... I>
std::shared_ptr<const CommandTable::Entry> make_deferred_entry_impl(const CommandSpec& spec,
                                                                    Body body,
                                                                    TypeList<Args...>,
                                                                    std::index_sequence<I...>) {
  using All = std::tuple<Args...>;
  return std::make_shared<DeferredEntry<Body, std::remove_cvref_t<std::tuple_element_t<I, All>>...>>(
      spec, std::move(body));
}

template <class Body, class Ctx, class... Rest>
std::shared_ptr<const CommandTable::Entry> make_deferred_entry(const CommandSpec& spec, Body body,
                                                               TypeList<Ctx, Rest...>) {
  static_assert(std::is_same_v<Ctx, const CommandContext&>,
                "a command body takes `const CommandContext&` first");
  static_assert(sizeof...(Rest) >= 1, "a deferred command body takes `Responder&&` last");
  static_assert(std::is_same_v<std::tuple_element_t<sizeof...(Rest) - 1, std::tuple<Rest...>>,
                               Responder&&>,
                "a deferred command body takes `Responder&&` last");
  static_assert(std::is_void_v<typename BodySignature<Body>::Return>,
                "a deferred command body answers through its responder and returns nothing");
  // The arguments are every parameter between the context and the responder.
  return make_deferred_entry_impl(spec, std::move(body), TypeList<Rest...>{},
                                  std::make_index_sequence<sizeof...(Rest) - 1>{});
}

template <class... P>
constexpr std::size_t param_count(TypeList<P...>) {
  return sizeof...(P);
}

}  // namespace detail

template <class Body>
void CommandTable::add(std::string_view name, Body body) {
  using Params = typename detail::BodySignature<Body>::Params;
  const CommandSpec& spec = spec_for_registration(name, detail::param_count(Params{}) - 1, false);
  add_entry(spec, detail::make_blocking_entry(spec, std::move(body), Params{}));
}

template <class Body>
void CommandTable::add_deferred(std::string_view name, Body body) {
  using Params = typename detail::BodySignature<Body>::Params;
  const CommandSpec& spec = spec_for_registration(name, detail::param_count(Params{}) - 2, true);
  add_entry(spec, detail::make_deferred_entry(spec, std::move(body), Params{}));
}

}  // namespace zelqa::command
