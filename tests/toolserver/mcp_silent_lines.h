// Lines that no MCP mode answers: notifications, messages that are no object,
// and text that is no JSON (its id cannot be known).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelqa::toolserver {

struct SilentLine {
  const char* name;
  std::string line;
};

inline std::vector<SilentLine> mcp_silent_lines() {
  return {
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"empty object", "{}"},
      {"empty array", "[]"},
      {"batch array", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"},
      {"bare number", "5"},
      {"bare text", R"("id")"},
      {"not json", "hello"},
      {"truncated json", R"({"id":1,"method":)"},
      {"trailing text", R"({"id":1} {"id":2})"},
      {"empty line", ""},
      {"white space line", " \t "},
  };
}

// Runs each silent line through `serve` (one line in, a finished run out) and
// expects no output and a clean exit.
template <class Serve>
void expect_silent_lines(Serve serve) {
  for (const auto& silent : mcp_silent_lines()) {
    SCOPED_TRACE(silent.name);
    const auto run = serve(silent.line + "\n");
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.exit_code, 0);
  }
}

// A line with the exact output a mode writes for it.
struct AnsweredLine {
  const char* name;
  std::string line;
  std::string output;
};

// Runs each line of `cases` through `serve`, expecting its output, nothing on
// standard error and a clean exit; then the lines no mode answers.
template <class Serve>
void expect_answered_lines(Serve serve, const std::vector<AnsweredLine>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = serve(c.line + "\n");
    EXPECT_EQ(run.stdout_text, c.output);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text, "");
  }
  expect_silent_lines(serve);
}

}  // namespace zelqa::toolserver
