// The records of a project's research plan and of a research hand-off, with
// their JSON forms: `Evidence`, `Node`, `Edge`, `Suggestion`, `Analysis`,
// `ResearchState` and `Handoff`.
//
// Readers take an object (keys matched exactly, every unknown key refused)
// or an array of the fields in declaration order (exactly as many as there
// are fields). Only the optional texts of `Evidence` and `analysis` take
// null. Text readers refuse a key given twice, nesting of 128 levels or more
// and anything but white space after the record. The readers check forms
// only; the value rules belong to the research module.
//
// Written as text, a record keeps its declaration order; converted to a
// dynamic JSON value (`nlohmann::json`) its members come in ascending byte
// order of their keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::records {

struct Evidence {
  std::string id;
  std::string kind;
  std::string title;
  std::string detail;
  std::optional<std::string> url;
  std::optional<std::string> doi;
  std::optional<std::string> pmid;
  std::optional<std::string> file;

  friend bool operator==(const Evidence&, const Evidence&) = default;
};

struct Node {
  std::string id;
  std::string kind;
  std::string label;
  std::string summary;
  std::string basis;
  std::vector<std::string> evidence_ids;

  friend bool operator==(const Node&, const Node&) = default;
};

struct Edge {
  std::string id;
  std::string source;
  std::string target;
  std::string label;
  std::string basis;
  std::vector<std::string> evidence_ids;

  friend bool operator==(const Edge&, const Edge&) = default;
};

struct Suggestion {
  std::string id;
  std::string title;
  std::string reason;
  std::vector<std::string> requirements;
  std::vector<std::string> steps;
  std::vector<std::string> evidence_ids;
  std::string limitations;

  friend bool operator==(const Suggestion&, const Suggestion&) = default;
};

struct Analysis {
  std::string title;
  std::string summary;
  std::vector<Node> nodes;
  std::vector<Edge> edges;
  std::vector<Suggestion> suggestions;

  friend bool operator==(const Analysis&, const Analysis&) = default;
};

struct ResearchState {
  std::uint8_t version = 1;
  std::uint64_t revision = 0;
  std::string topic;
  std::vector<Evidence> evidence;
  std::optional<Analysis> analysis;
  bool analysis_stale = false;
  std::string updated_at;

  friend bool operator==(const ResearchState&, const ResearchState&) = default;
};

// The request of a research hand-off into an agent conversation.
struct Handoff {
  std::string session_id;
  std::string request_id;
  std::string project;
  std::string summary;
  std::string context;

  friend bool operator==(const Handoff&, const Handoff&) = default;
};

// Readers of a dynamic value (command arguments). The error names the first
// bad field, for logs; carriers answer their own texts.
base::Result<Evidence> evidence_from_json(const nlohmann::json& value);
base::Result<std::vector<Evidence>> evidence_list_from_json(const nlohmann::json& value);
base::Result<Analysis> analysis_from_json(const nlohmann::json& value);
base::Result<ResearchState> research_state_from_json(const nlohmann::json& value);
base::Result<Handoff> handoff_from_json(const nlohmann::json& value);

// Readers of text (the saved plan's bytes, the model's reply).
base::Result<Analysis> analysis_from_text(std::string_view text);
base::Result<ResearchState> research_state_from_text(std::string_view text);

// Compact text in declaration order; fails only for text that is not UTF-8.
base::Result<std::string> research_state_to_text(const ResearchState& state);
base::Result<std::string> analysis_to_text(const Analysis& analysis);

// Dynamic values: members in ascending byte order; absent optional evidence
// texts left out, an absent analysis as null.
nlohmann::json to_json(const Evidence& evidence);
nlohmann::json to_json(const Node& node);
nlohmann::json to_json(const Edge& edge);
nlohmann::json to_json(const Suggestion& suggestion);
nlohmann::json to_json(const Analysis& analysis);
nlohmann::json to_json(const ResearchState& state);
nlohmann::json to_json(const Handoff& handoff);

}  // namespace zelqa::records
