/*
 * Reads research records strictly and writes them in two forms. Each record reader starts with
 * `strict_record`, takes the fields in declaration order and stops at the first failure; nested
 * records are read by passing one reader to another. The `ordered` overloads build the values
 * behind the text output, while the `to_json` overloads build dynamic values with sorted keys.
 * These two sets do not share code, so a new field needs its struct member, its entry in the field
 * table, its reader line and a line in both writers.
 */
#include "records/research_records.h"

#include <algorithm>
#include <array>
#include <span>

#include <fmt/format.h>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "records/detail/record_text.h"

namespace zelqa::records {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// These tables serve twice: as the list of permitted object keys and as the positions of the array
// form. For evidence, `["e1", "paper", "T", "D", null, null, null, null]` has the eight values
// needed; dropping the trailing nulls makes it too short. Reordering a table changes which value
// of an array lands in which field.
constexpr std::array<std::string_view, 8> kEvidenceFields = {"id",  "kind", "title", "detail",
                                                             "url", "doi",  "pmid",  "file"};
constexpr std::array<std::string_view, 6> kNodeFields = {"id",      "kind",  "label",
                                                         "summary", "basis", "evidenceIds"};
constexpr std::array<std::string_view, 6> kEdgeFields = {"id",    "source", "target",
                                                         "label", "basis",  "evidenceIds"};
constexpr std::array<std::string_view, 7> kSuggestionFields = {
    "id", "title", "reason", "requirements", "steps", "evidenceIds", "limitations"};
constexpr std::array<std::string_view, 5> kAnalysisFields = {"title", "summary", "nodes", "edges",
                                                             "suggestions"};
constexpr std::array<std::string_view, 7> kStateFields = {
    "version", "revision", "topic", "evidence", "analysis", "analysisStale", "updatedAt"};
constexpr std::array<std::string_view, 5> kHandoffFields = {"sessionId", "requestId", "project",
                                                            "summary", "context"};

// Every form of these records lists all its fields, so an array form must
// hold exactly as many values.
constexpr base::RecordShape kEvidenceShape{"Evidence", kEvidenceFields, kEvidenceFields.size()};
constexpr base::RecordShape kNodeShape{"Node", kNodeFields, kNodeFields.size()};
constexpr base::RecordShape kEdgeShape{"Edge", kEdgeFields, kEdgeFields.size()};
constexpr base::RecordShape kSuggestionShape{"Suggestion", kSuggestionFields,
                                             kSuggestionFields.size()};
constexpr base::RecordShape kAnalysisShape{"Analysis", kAnalysisFields, kAnalysisFields.size()};
constexpr base::RecordShape kStateShape{"ResearchState", kStateFields, kStateFields.size()};
constexpr base::RecordShape kHandoffShape{"Handoff", kHandoffFields, kHandoffFields.size()};

// Text readers refuse nesting of 128 levels or more.
constexpr base::JsonLimits kTextLimits{.max_depth = 127};

// The record's reader over an object that may hold only the shape's keys.
base::FieldResult<base::FieldReader> strict_record(const json& value, const base::RecordShape& shape) {
  // Only objects have names to check. Arrays and values of other kinds go straight to
  // `FieldReader::record`, which applies the shape to them.
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      // The comparison is exact, so `URL` is refused where `url` is known. The check is needed
      // because `FieldReader::record` itself passes over unknown keys, as the knowledge folder
      // reader relies on.
      if (std::ranges::find(shape.fields, name) == shape.fields.end()) {
        // This runs before any field is read, so an unknown key is reported ahead of a missing or
        // mistyped one. `nlohmann::json` iterates in key order: with both `zz` and `aa` unknown,
        // the error names `aa`.
        return base::field_fail(fmt::format("unknown field `{}`", name));
      }
    }
  }
  return base::FieldReader::record(value, shape);
}

// Fixes the element reader so that the result takes one value, the form in which `required` calls
// a reader.
base::FieldResult<std::vector<std::string>> read_texts(const json& value) {
  return base::read_list(value, base::read_string);
}

base::FieldResult<Evidence> read_evidence(const json& value) {
  TRY_ASSIGN(const auto f, strict_record(value, kEvidenceShape));
  Evidence evidence;
  TRY_ASSIGN(evidence.id, f.required("id", base::read_string));
  TRY_ASSIGN(evidence.kind, f.required("kind", base::read_string));
  TRY_ASSIGN(evidence.title, f.required("title", base::read_string));
  TRY_ASSIGN(evidence.detail, f.required("detail", base::read_string));
  // From here on a missing key and a null both read as no text, so an object with only the first
  // four keys is a complete `Evidence`.
  TRY_ASSIGN(evidence.url, f.nullable("url", base::read_string));
  TRY_ASSIGN(evidence.doi, f.nullable("doi", base::read_string));
  TRY_ASSIGN(evidence.pmid, f.nullable("pmid", base::read_string));
  TRY_ASSIGN(evidence.file, f.nullable("file", base::read_string));
  return evidence;
}

base::FieldResult<Node> read_node(const json& value) {
  TRY_ASSIGN(const auto f, strict_record(value, kNodeShape));
  Node node;
  TRY_ASSIGN(node.id, f.required("id", base::read_string));
  TRY_ASSIGN(node.kind, f.required("kind", base::read_string));
  TRY_ASSIGN(node.label, f.required("label", base::read_string));
  TRY_ASSIGN(node.summary, f.required("summary", base::read_string));
  TRY_ASSIGN(node.basis, f.required("basis", base::read_string));
  // The ids are kept as plain strings. This reader sees one node and cannot tell whether the
  // evidence they name exists; an edge's `source` and `target` are likewise not matched against
  // the nodes.
  TRY_ASSIGN(node.evidence_ids, f.required("evidenceIds", read_texts));
  return node;
}

base::FieldResult<Edge> read_edge(const json& value) {
  TRY_ASSIGN(const auto f, strict_record(value, kEdgeShape));
  Edge edge;
  TRY_ASSIGN(edge.id, f.required("id", base::read_string));
  TRY_ASSIGN(edge.source, f.required("source", base::read_string));
  TRY_ASSIGN(edge.target, f.required("target", base::read_string));
  TRY_ASSIGN(edge.label, f.required("label", base::read_string));
  TRY_ASSIGN(edge.basis, f.required("basis", base::read_string));
  TRY_ASSIGN(edge.evidence_ids, f.required("evidenceIds", read_texts));
  return edge;
}

base::FieldResult<Suggestion> read_suggestion(const json& value) {
  TRY_ASSIGN(const auto f, strict_record(value, kSuggestionShape));
  Suggestion suggestion;
  TRY_ASSIGN(suggestion.id, f.required("id", base::read_string));
  TRY_ASSIGN(suggestion.title, f.required("title", base::read_string));
  TRY_ASSIGN(suggestion.reason, f.required("reason", base::read_string));
  TRY_ASSIGN(suggestion.requirements, f.required("requirements", read_texts));
  TRY_ASSIGN(suggestion.steps, f.required("steps", read_texts));
  TRY_ASSIGN(suggestion.evidence_ids, f.required("evidenceIds", read_texts));
  // A single text, unlike the requirements and steps, so an array is refused here.
  TRY_ASSIGN(suggestion.limitations, f.required("limitations", base::read_string));
  return suggestion;
}

// Named, not a lambda, because both `read_state` and the public `evidence_list_from_json` use it.
base::FieldResult<std::vector<Evidence>> read_evidence_list(const json& value) {
  return base::read_list(value, read_evidence);
}

base::FieldResult<Analysis> read_analysis(const json& value) {
  TRY_ASSIGN(const auto f, strict_record(value, kAnalysisShape));
  Analysis analysis;
  TRY_ASSIGN(analysis.title, f.required("title", base::read_string));
  TRY_ASSIGN(analysis.summary, f.required("summary", base::read_string));
  // The lambdas bind the element reader, since `required` hands over only the value. The list
  // itself must be present, though it may be empty, and one bad node fails the whole analysis.
  TRY_ASSIGN(analysis.nodes, f.required("nodes", [](const json& v) { return base::read_list(v, read_node); }));
  TRY_ASSIGN(analysis.edges, f.required("edges", [](const json& v) { return base::read_list(v, read_edge); }));
  TRY_ASSIGN(analysis.suggestions,
             f.required("suggestions", [](const json& v) { return base::read_list(v, read_suggestion); }));
  return analysis;
}

base::FieldResult<ResearchState> read_state(const json& value) {
  TRY_ASSIGN(const auto f, strict_record(value, kStateShape));
  ResearchState state;
  // The number is stored without being compared with the struct's default of 1, so a state with
  // version 2 also reads successfully here.
  TRY_ASSIGN(state.version, f.required("version", base::read_integer<std::uint8_t>));
  TRY_ASSIGN(state.revision, f.required("revision", base::read_integer<std::uint64_t>));
  TRY_ASSIGN(state.topic, f.required("topic", base::read_string));
  TRY_ASSIGN(state.evidence, f.required("evidence", read_evidence_list));
  // Null or a missing key means that there is no analysis. `analysisStale` is read independently,
  // so a state with a null analysis and a true flag passes this reader.
  TRY_ASSIGN(state.analysis, f.nullable("analysis", read_analysis));
  TRY_ASSIGN(state.analysis_stale, f.required("analysisStale", base::read_bool));
  TRY_ASSIGN(state.updated_at, f.required("updatedAt", base::read_string));
  return state;
}

base::FieldResult<Handoff> read_handoff(const json& value) {
  TRY_ASSIGN(const auto f, strict_record(value, kHandoffShape));
  Handoff handoff;
  TRY_ASSIGN(handoff.session_id, f.required("sessionId", base::read_string));
  TRY_ASSIGN(handoff.request_id, f.required("requestId", base::read_string));
  TRY_ASSIGN(handoff.project, f.required("project", base::read_string));
  TRY_ASSIGN(handoff.summary, f.required("summary", base::read_string));
  TRY_ASSIGN(handoff.context, f.required("context", base::read_string));
  return handoff;
}

// Insertion order becomes text order here, so these assignments must follow the struct's
// declaration order. Absent optional texts are left out: with only `doi` set, the keys are `id`,
// `kind`, `title`, `detail`, `doi`. The reader accepts the shorter object because those fields are
// nullable.
ordered_json ordered(const Evidence& e) {
  ordered_json out = ordered_json::object();
  out["id"] = e.id;
  out["kind"] = e.kind;
  out["title"] = e.title;
  out["detail"] = e.detail;
  if (e.url) out["url"] = *e.url;
  if (e.doi) out["doi"] = *e.doi;
  if (e.pmid) out["pmid"] = *e.pmid;
  if (e.file) out["file"] = *e.file;
  return out;
}

ordered_json ordered(const Node& n) {
  ordered_json out = ordered_json::object();
  out["id"] = n.id;
  out["kind"] = n.kind;
  out["label"] = n.label;
  out["summary"] = n.summary;
  out["basis"] = n.basis;
  out["evidenceIds"] = n.evidence_ids;
  return out;
}

ordered_json ordered(const Edge& e) {
  ordered_json out = ordered_json::object();
  out["id"] = e.id;
  out["source"] = e.source;
  out["target"] = e.target;
  out["label"] = e.label;
  out["basis"] = e.basis;
  out["evidenceIds"] = e.evidence_ids;
  return out;
}

ordered_json ordered(const Suggestion& s) {
  ordered_json out = ordered_json::object();
  out["id"] = s.id;
  out["title"] = s.title;
  out["reason"] = s.reason;
  out["requirements"] = s.requirements;
  out["steps"] = s.steps;
  out["evidenceIds"] = s.evidence_ids;
  out["limitations"] = s.limitations;
  return out;
}

// The `ordered` overloads for the element types must stay above this template. They live in the
// unnamed namespace, which argument-dependent lookup does not search, so a call on `T` finds only
// overloads declared before this point.
template <class T>
ordered_json ordered_list(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& item : items) out.push_back(ordered(item));
  return out;
}

// Placed after `ordered_list`, which it needs for its three lists, and before the `ResearchState`
// overload, which calls it.
ordered_json ordered(const Analysis& a) {
  ordered_json out = ordered_json::object();
  out["title"] = a.title;
  out["summary"] = a.summary;
  out["nodes"] = ordered_list(a.nodes);
  out["edges"] = ordered_list(a.edges);
  out["suggestions"] = ordered_list(a.suggestions);
  return out;
}

ordered_json ordered(const ResearchState& s) {
  ordered_json out = ordered_json::object();
  // `std::uint8_t` is stored as a JSON number, not as a character, so version 1 is written as `1`.
  out["version"] = s.version;
  out["revision"] = s.revision;
  out["topic"] = s.topic;
  out["evidence"] = ordered_list(s.evidence);
  // The key is written even without an analysis, unlike the optional evidence texts. Both branches
  // must have the same type, hence the explicit `ordered_json(nullptr)`.
  out["analysis"] = s.analysis ? ordered(*s.analysis) : ordered_json(nullptr);
  out["analysisStale"] = s.analysis_stale;
  out["updatedAt"] = s.updated_at;
  return out;
}

// Counterpart of `ordered_list` for dynamic values. The `to_json` overloads it calls are defined
// further down but declared in the header, so their position in this file does not matter.
// Starting from `array()` gives `[]` for an empty vector, where a default value would be null and
// would not read back as a list.
template <class T>
json json_list(const std::vector<T>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

// Callers must name `T`, because it appears only in the return type; `Read` is deduced. The
// nesting limit and the refusal of repeated keys belong to the parse step, so they apply on this
// path, while the `_from_json` functions begin with a value that is already parsed.
template <class T, class Read>
base::Result<T> from_text(std::string_view text, Read&& read) {
  TRY_ASSIGN(const json value, base::parse_json_strict(text, kTextLimits));
  return base::to_result(read(value));
}

}  // namespace

// The inner readers pass `FieldResult` among themselves, and `to_result` converts it once at this
// public boundary. The other `_from_json` functions follow the same pattern.
base::Result<Evidence> evidence_from_json(const json& value) { return base::to_result(read_evidence(value)); }

base::Result<std::vector<Evidence>> evidence_list_from_json(const json& value) {
  return base::to_result(read_evidence_list(value));
}

base::Result<Analysis> analysis_from_json(const json& value) { return base::to_result(read_analysis(value)); }

base::Result<ResearchState> research_state_from_json(const json& value) {
  return base::to_result(read_state(value));
}

base::Result<Handoff> handoff_from_json(const json& value) { return base::to_result(read_handoff(value)); }

base::Result<Analysis> analysis_from_text(std::string_view text) {
  return from_text<Analysis>(text, read_analysis);
}

base::Result<ResearchState> research_state_from_text(std::string_view text) {
  return from_text<ResearchState>(text, read_state);
}

// Goes through `ordered`, not `to_json`, because the latter would sort the keys. No indent is
// passed, which gives the compact form, whereas the folder list passes 2.
base::Result<std::string> research_state_to_text(const ResearchState& state) {
  return detail::record_text(ordered(state));
}

base::Result<std::string> analysis_to_text(const Analysis& analysis) {
  return detail::record_text(ordered(analysis));
}

// Built by assignment because the optional keys depend on the record. The order of these lines has
// no effect on the result: with only `doi` set, the members iterate as `detail`, `doi`, `id`,
// `kind`, `title`.
json to_json(const Evidence& e) {
  json out = json::object();
  out["id"] = e.id;
  out["kind"] = e.kind;
  out["title"] = e.title;
  out["detail"] = e.detail;
  if (e.url) out["url"] = *e.url;
  if (e.doi) out["doi"] = *e.doi;
  if (e.pmid) out["pmid"] = *e.pmid;
  if (e.file) out["file"] = *e.file;
  return out;
}

// The library turns a braced list into an object only if every element is a pair that starts with
// a string. An element of another form would turn the whole value into an array, so additions must
// keep the key and value pairs. The other braced writers below depend on the same rule.
json to_json(const Node& n) {
  return json{{"id", n.id},           {"kind", n.kind},   {"label", n.label},
              {"summary", n.summary}, {"basis", n.basis}, {"evidenceIds", n.evidence_ids}};
}

json to_json(const Edge& e) {
  return json{{"id", e.id},       {"source", e.source}, {"target", e.target},
              {"label", e.label}, {"basis", e.basis},   {"evidenceIds", e.evidence_ids}};
}

json to_json(const Suggestion& s) {
  return json{{"id", s.id},
              {"title", s.title},
              {"reason", s.reason},
              {"requirements", s.requirements},
              {"steps", s.steps},
              {"evidenceIds", s.evidence_ids},
              {"limitations", s.limitations}};
}

// The nested records are converted by `json_list` first, so the sorted key order holds at every
// level of the result.
json to_json(const Analysis& a) {
  return json{{"title", a.title},
              {"summary", a.summary},
              {"nodes", json_list(a.nodes)},
              {"edges", json_list(a.edges)},
              {"suggestions", json_list(a.suggestions)}};
}

// The analysis is null when absent, as in the text form, so `research_state_from_json` can read
// this value back.
json to_json(const ResearchState& s) {
  return json{{"version", s.version},
              {"revision", s.revision},
              {"topic", s.topic},
              {"evidence", json_list(s.evidence)},
              {"analysis", s.analysis ? to_json(*s.analysis) : json(nullptr)},
              {"analysisStale", s.analysis_stale},
              {"updatedAt", s.updated_at}};
}

// `Handoff` has this dynamic form only; there is no `ordered` overload for it and thus no text
// writer with declaration order.
json to_json(const Handoff& h) {
  return json{{"sessionId", h.session_id},
              {"requestId", h.request_id},
              {"project", h.project},
              {"summary", h.summary},
              {"context", h.context}};
}

}  // namespace zelqa::records
