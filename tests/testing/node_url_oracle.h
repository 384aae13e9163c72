// Node's own WHATWG `URL` as an oracle for our URL code: one node run reads
// every input and answers, per input, its parts or that it does not parse.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelqa::testing {

// Per input, in order: {"ok": false}, or {"ok": true} with "href",
// "protocol", "username", "password", "hostname", "port", "pathname",
// "search" and "hash" as Node gives them. Empty (with a test failure) when
// node does not answer one row per input.
std::vector<nlohmann::json> ask_node_url(const std::vector<std::string>& inputs);

}  // namespace zelqa::testing
