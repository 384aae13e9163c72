// A value asked for on a thread of its own, so that a launch can go on with
// its other steps and wait for the value only where it uses it. Nobody has
// to wait for it: a launch that ends early drops the future, and the thread
// ends by itself once its call returns (every call asked this way is bounded
// by a time limit of its own).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace zelqa::agent::launch {

template <class T>
std::shared_future<T> background_answer(std::move_only_function<T()> ask) {
  struct Job {
    std::move_only_function<T()> ask;
    std::promise<T> answer;
  };
  auto job = std::make_shared<Job>(Job{std::move(ask), std::promise<T>()});
  std::shared_future<T> answer = job->answer.get_future().share();
  try {
    std::thread([job] { job->answer.set_value(job->ask()); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: asked here and now.
    job->answer.set_value(job->ask());
  }
  return answer;
}

}  // namespace zelqa::agent::launch
