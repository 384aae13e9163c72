// One exchange with a child that runs to its end: its input written whole
// while its output, and its errors when they are piped, are read up to their
// caps, each on a thread of its own, so a child that answers before it has
// read everything never blocks on a full pipe; then its end awaited up to a
// time limit, at which it is killed with its process group and reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

#include "base/result.h"
#include "os/child_output.h"
#include "os/process.h"
#include "os/unique_fd.h"

namespace zelqa::os {

// The parent's ends of the child's streams that the exchange serves. A stream
// left invalid is not served: no input is written, and an output reads as
// empty. Standard error kept apart is its own pipe; a caller that wants it
// with the output pipes both to one end when it spawns.
struct ExchangeStreams {
  UniqueFd input;
  std::string input_bytes;
  UniqueFd output;
  UniqueFd errors;
};

struct ExchangeLimits {
  // The bytes kept of each output; past its cap a stream is still read to its
  // end and the rest dropped (`CappedOutput::more`).
  std::size_t output_cap = std::numeric_limits<std::size_t>::max();
  std::size_t error_cap = std::numeric_limits<std::size_t>::max();
  // From the start of the exchange to the child's end and its streams'
  // close; none: no limit.
  std::optional<std::chrono::milliseconds> time_limit;
};

// What one of the exchange's threads gave; nullopt when it ended by an
// exception, which the caller reports in its own words.
template <class T>
using StreamOutcome = std::optional<base::Result<T>>;

struct ChildExchange {
  // None when the time limit came first: the child was killed with its
  // process group and reaped when it was still running, and the streams'
  // outcomes are not known (left empty).
  std::optional<ExitStatus> status;
  StreamOutcome<void> written;
  StreamOutcome<CappedOutput> output;
  StreamOutcome<CappedOutput> errors;

  bool timed_out() const { return !status; }
};

// Serves the streams and waits for the child. Fails only when the child's end
// cannot be awaited (the system's text); the child is then left as it is,
// for the caller to end or leave.
base::Result<ChildExchange> exchange_with_child(Child& child, ExchangeStreams streams,
                                                const ExchangeLimits& limits);

}  // namespace zelqa::os
