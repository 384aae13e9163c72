// How late a streamed answer's first chunk reaches the page: the question job
// (checkpoint, reader, login check, channel) against curl reading the same
// stream from the same test hub. The hub holds each answer for a fixed pause
// after the request has arrived and then sends the first answer chunk, so the
// figure of each side is the time from that send to the chunk being whole at
// the reader (the page's channel; curl's standard output), whatever either
// side spent before the request went out. Runs alternate; figures are medians.
// It also times how long a running question takes to end after its cancel
// flag is set while the hub sends nothing.
//
//   build/bench/bench_qa_stream [runs]      (runs: of each side, 101 unless given)
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "knowledge/qa_query_job.h"
#include "knowledge/qa_registry.h"
#include "os/pipe_io.h"
#include "os/process.h"
#include "peers/hub_qa_routes.h"
#include "peers/test_hub.h"
#include "testing/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;
using zelqa::base::must;
using namespace std::chrono_literals;

constexpr auto kHold = 30ms;

double ms_between(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The hub's stream, held `kHold` after the request arrived; the moment it
// arrived is written to `arrived`.
zelqa::peers::HubReply held_stream(std::atomic<Clock::time_point>* arrived) {
  auto reply = zelqa::peers::qa_stream_reply(
      {{"answer_delta", json{{"content", "第一段"}}}, {"complete", json{{"answer", "第一段"}, {"sources", json::array()}}}});
  reply.delay = kHold;
  reply.on_arrival = [arrived] { arrived->store(Clock::now()); };
  return reply;
}

struct Bench {
  std::unique_ptr<zelqa::peers::TestHub> hub;
  std::string token;
  zelqa::testing::TempDir home;
  zelqa::knowledge::QaRequestRegistry registry;
  zelqa::knowledge::QaJobServices services;
  std::atomic<Clock::time_point> arrived;

  // The job's first answer chunk at the page, after the hub's send.
  double through_the_job() {
    const std::string id = zelqa::base::new_uuid_text();
    must(zelqa::knowledge::qa_begin(registry, "begin", json{{"requestId", id}}), "the question begins");
    hub->script("POST", zelqa::peers::kHubQaStreamPath, held_stream(&arrived));
    std::optional<Clock::time_point> first;
    zelqa::knowledge::QaJobInput input{.root = home.path(),
                                       .action = "chat",
                                       .body = json{{"question", "q"}, {"requestId", id}},
                                       .channel = [&first](nlohmann::ordered_json message) {
                                         if (!first && message["event"] == "answer_delta") first = Clock::now();
                                         return true;
                                       }};
    must(zelqa::knowledge::qa_job_task(services, std::move(input)), "the question is answered");
    return ms_between(arrived.load() + kHold, *first);
  }

  // From setting a running question's cancel flag while the hub is silent
  // to the job's end with "QUERY_CANCELLED".
  double cancel_noticed() {
    const std::string id = zelqa::base::new_uuid_text();
    must(zelqa::knowledge::qa_begin(registry, "begin", json{{"requestId", id}}), "the question begins");
    auto reply = zelqa::peers::qa_stream_reply(
        {{"progress", json{{"stage", "search"}}}, {"complete", json{{"answer", "a"}, {"sources", json::array()}}}});
    reply.event_gap = 60s;
    hub->script("POST", zelqa::peers::kHubQaStreamPath, reply);
    Clock::time_point cancelled_at;
    std::jthread canceller;
    zelqa::knowledge::QaJobInput input{.root = home.path(),
                                       .action = "chat",
                                       .body = json{{"question", "q"}, {"requestId", id}},
                                       .channel = [&](nlohmann::ordered_json) {
                                         canceller = std::jthread([&, entry = registry.find(id)] {
                                           // Into the silence after the first event.
                                           std::this_thread::sleep_for(20ms);
                                           cancelled_at = Clock::now();
                                           static_cast<void>(entry->cancel_and_take_target());
                                         });
                                         return true;
                                       }};
    const auto outcome = zelqa::knowledge::qa_job_task(services, std::move(input));
    const auto ended = Clock::now();
    canceller.join();
    if (outcome || outcome.error().message != "QUERY_CANCELLED") {
      std::fprintf(stderr, "the cancelled question did not end cancelled\n");
      std::exit(1);
    }
    registry.remove_if_same(id, registry.find(id));
    return ms_between(cancelled_at, ended);
  }

  // curl's first answer chunk on its standard output, after the hub's send.
  double through_curl() {
    hub->script("POST", zelqa::peers::kHubQaStreamPath, held_stream(&arrived));
    const std::string body =
        json{{"question", "q"}, {"request_id", zelqa::base::new_uuid_text()}, {"use_llm", true}}.dump();
    auto child = must(zelqa::os::spawn({.argv = {"curl", "-sS", "-N", "--noproxy", "*", "-X", "POST", "-H",
                                                 "Authorization: Bearer " + token, "-H",
                                                 "Content-Type: application/json", "-H", "Accept: text/event-stream",
                                                 "--data-binary", body, hub->address() + "/api/qa/chat/stream"},
                                        .stdout_mode = zelqa::os::StdioMode::piped,
                                        .stderr_mode = zelqa::os::StdioMode::null}),
                      "curl starts");
    zelqa::os::UniqueFd out = child.take_stdout();
    std::string received;
    std::array<char, 4096> buffer{};
    std::optional<Clock::time_point> first;
    for (;;) {
      pollfd ready{out.get(), POLLIN, 0};
      if (::poll(&ready, 1, 10000) <= 0) break;
      auto got = zelqa::os::read_some(out.get(), buffer);
      if (!got || *got == 0) break;
      received.append(buffer.data(), *got);
      if (!first && received.find("\n\n") != std::string::npos) first = Clock::now();
    }
    static_cast<void>(child.wait());
    if (!first) {
      std::fprintf(stderr, "curl read no event\n");
      std::exit(1);
    }
    return ms_between(arrived.load() + kHold, *first);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 101;
  const int warm_up = 5;

  Bench bench;
  bench.hub = must(zelqa::peers::TestHub::start(), "the hub starts");
  bench.hub->add_account({"ann", "secret", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "user", {"qa"}});
  bench.token = bench.hub->issue_tokens("ann").token;
  bench.services.registry = &bench.registry;
  bench.services.account.authorize = [&]() -> zelqa::base::Result<zelqa::account::HubCredentials> {
    return zelqa::account::HubCredentials{bench.hub->address(), bench.token};
  };
  bench.services.account.refs = []() -> zelqa::base::Result<zelqa::account::HubAccountRefs> {
    return zelqa::account::HubAccountRefs{"account", "epoch"};
  };

  std::vector<double> job;
  std::vector<double> curl;
  for (int i = 0; i < warm_up + runs; ++i) {
    const double a = bench.through_the_job();
    const double b = bench.through_curl();
    if (i >= warm_up) {
      job.push_back(a);
      curl.push_back(b);
    }
  }
  const double job_ms = median(job);
  const double curl_ms = median(curl);
  std::printf("first answer chunk after the hub sent it (median of %d):\n", runs);
  std::printf("  question job to the page channel: %.3f ms\n", job_ms);
  std::printf("  curl to its standard output:      %.3f ms\n", curl_ms);
  std::printf("  ratio: %.2f\n", job_ms / curl_ms);

  std::vector<double> cancels;
  for (int i = 0; i < 21; ++i) cancels.push_back(bench.cancel_noticed());
  std::printf("a cancel while the hub is silent, to the job's end (median of 21, max): %.1f ms, %.1f ms\n",
              median(cancels), *std::max_element(cancels.begin(), cancels.end()));
  return 0;
}
