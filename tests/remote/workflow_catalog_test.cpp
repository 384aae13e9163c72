// The workflow catalogue query the `workflow_catalog` tool answers: the list
// of workflows, one workflow's steps, one step whole, and every error text,
// over the stored catalogue and over catalogues a test hands it.
#include "remote/compute/workflow_catalog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/json_strict.h"
#include "remote/conversation/workflow_binding.h"
#include "testing/matchers.h"

namespace zelqa::remote::compute {
namespace {

using nlohmann::json;
using ::testing::ElementsAreArray;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;

const std::vector<std::string> kWorkflowIds = {
    "gene_family", "rnaseq",  "singlecell", "spatial",   "metagenome",
    "atacseq",     "chipseq", "cutandrun",  "methylseq", "easygs_genomic_prediction"};

json stored_catalog() {
  return base::must(base::parse_json_strict(workflow_catalog_text()), "the stored catalogue reads");
}

const json& stored_workflow(const json& catalog, const std::string& id) {
  for (const auto& workflow : catalog["workflows"]) {
    if (workflow["id"] == id) return workflow;
  }
  ADD_FAILURE() << "no workflow " << id;
  static const json none;
  return none;
}

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const auto& item : list) ids.push_back(item.at("id").get<std::string>());
  return ids;
}

// Without a text `workflow` (no arguments, arguments that are no object, a
// workflow id that is a number) the answer lists the ten workflows in the
// catalogue's order with the catalogue version and the fixed validation mode.
TEST(WorkflowCatalogQuery, ListsTheWorkflowsWithoutATextWorkflow) {
  const json catalog = stored_catalog();
  for (const json& arguments :
       {json(nullptr), json::array({"rnaseq"}), json("rnaseq"), json(7), json::object(),
        json{{"workflow", 7}}, json{{"workflow", nullptr}, {"step", "pep"}},
        json{{"workflow", json::array({"rnaseq"})}}, json{{"other", "rnaseq"}}}) {
    SCOPED_TRACE(arguments.dump());
    const auto answer = workflow_catalog_query(arguments);
    ASSERT_THAT(answer, HoldsValue(::testing::_));
    EXPECT_EQ((*answer)["version"], "20261015.2");
    EXPECT_EQ((*answer)["validationMode"], "execution_only");
    EXPECT_EQ(answer->size(), 3U);
    EXPECT_THAT(ids_of((*answer)["workflows"]), ElementsAreArray(kWorkflowIds));
    for (const auto& entry : (*answer)["workflows"]) {
      const json& workflow = stored_workflow(catalog, entry["id"]);
      EXPECT_EQ(entry, (json{{"id", workflow["id"]},
                             {"name", workflow["name"]},
                             {"description", workflow["description"]},
                             {"defaultSteps", workflow["defaultSteps"]}}));
    }
  }
}

// A workflow without a text `step` answers its steps, the nodes first and then
// the extra nodes, each marked available as its `entryPresent` says (true
// exactly when its code is in the bundle).
TEST(WorkflowCatalogQuery, ListsAWorkflowsStepsNodesFirst) {
  const json catalog = stored_catalog();
  for (const std::string& id : kWorkflowIds) {
    SCOPED_TRACE(id);
    const json& workflow = stored_workflow(catalog, id);
    const auto answer = workflow_catalog_query(json{{"workflow", id}, {"step", 3}});
    ASSERT_THAT(answer, HoldsValue(::testing::_));
    EXPECT_EQ((*answer)["version"], "20261015.2");
    EXPECT_EQ((*answer)["id"], id);
    EXPECT_EQ((*answer)["name"], workflow["name"]);
    EXPECT_EQ((*answer)["defaultSteps"], workflow["defaultSteps"]);
    json expected = json::array();
    for (const char* list : {"nodes", "extraNodes"}) {
      for (const auto& step : workflow[list]) {
        expected.push_back({{"id", step["id"]},
                            {"name", step["name"]},
                            {"software", step["software"]},
                            {"available", step["entryPresent"]},
                            {"kind", step["kind"]}});
      }
    }
    EXPECT_EQ((*answer)["steps"], expected);
    for (const auto& entry : (*answer)["steps"]) {
      EXPECT_TRUE(entry["available"].is_boolean()) << entry.dump();
      EXPECT_TRUE(entry["kind"] == "cli" || entry["kind"] == "omics") << entry.dump();
    }
  }

  const auto rnaseq = workflow_catalog_query(json{{"workflow", "rnaseq"}});
  ASSERT_THAT(rnaseq, HoldsValue(::testing::_));
  const json& steps = (*rnaseq)["steps"];
  ASSERT_EQ(steps.size(), 14U);
  const std::vector<std::string> ids = ids_of(steps);
  EXPECT_THAT(std::vector<std::string>(ids.begin(), ids.begin() + 7),
              ElementsAreArray({"rnaseq_qc", "rnaseq_align", "rnaseq_quant", "rnaseq_sample_qc",
                                "rnaseq_de", "rnaseq_go_enrich", "rnaseq_wgcna"}));
  for (const auto& entry : steps) {
    EXPECT_EQ(entry["kind"], "cli") << entry.dump();
    // Every RNA-seq step has its code in the bundle.
    EXPECT_EQ(entry["available"], true) << entry.dump();
  }
  EXPECT_THAT(ids, ::testing::Contains("rnaseq_enrich"));

  // The one step without code is listed, not available.
  const auto gene_family = workflow_catalog_query(json{{"workflow", "gene_family"}});
  ASSERT_THAT(gene_family, HoldsValue(::testing::_));
  bool listed = false;
  for (const auto& entry : (*gene_family)["steps"]) {
    if (entry["id"] != "synteny_plot_revise") continue;
    listed = true;
    EXPECT_EQ(entry["available"], false);
    EXPECT_EQ(entry["software"], "正式 Python 入口；专项组件待环境验收");
  }
  EXPECT_TRUE(listed);
}

// A step answers as the whole step object, found in the nodes or the extra
// nodes; the search is exact.
TEST(WorkflowCatalogQuery, AnswersAStepWhole) {
  const json catalog = stored_catalog();
  struct Case {
    std::string workflow, step;
  };
  for (const Case& c : {Case{"gene_family", "pep"}, Case{"gene_family", "identify"},
                        Case{"atacseq", "atacseq_upstream"}, Case{"atacseq", "atacseq_count"},
                        Case{"singlecell", "singlecell_enrich"},
                        Case{"easygs_genomic_prediction", "easygs_rrblup"}}) {
    SCOPED_TRACE(c.workflow + "/" + c.step);
    const json& workflow = stored_workflow(catalog, c.workflow);
    json expected;
    for (const char* list : {"nodes", "extraNodes"}) {
      for (const auto& step : workflow[list]) {
        if (step["id"] == c.step && expected.is_null()) expected = step;
      }
    }
    ASSERT_FALSE(expected.is_null());
    EXPECT_THAT(workflow_catalog_query(json{{"workflow", c.workflow}, {"step", c.step}, {"x", 1}}),
                HoldsValue(expected));
  }

  const auto pep = workflow_catalog_query(json{{"workflow", "gene_family"}, {"step", "pep"}});
  ASSERT_THAT(pep, HoldsValue(::testing::_));
  EXPECT_EQ((*pep)["arguments"].size(), 7U);

  const auto upstream =
      workflow_catalog_query(json{{"workflow", "atacseq"}, {"step", "atacseq_upstream"}});
  ASSERT_THAT(upstream, HoldsValue(::testing::_));
  EXPECT_EQ((*upstream)["configSchema"]["properties"].size(), 81U);
  // The chromatin workflows' upstream is this system's own pipeline, which
  // names no published one it does not run.
  EXPECT_EQ((*upstream)["entry"], "zelqa_upstream/chromatin_pipeline.py");
  EXPECT_EQ((*upstream)["entryPresent"], true);
  EXPECT_FALSE(upstream->contains("fixedNextflow"));
  EXPECT_FALSE(upstream->contains("nextflowSource"));
}

// The counting stage of the peak workflows declares what the runner's rules
// for extension stages work on: "@auto" values, their sources and the contract.
TEST(WorkflowCatalogQuery, CountStagesDeclareTheirAutomaticInputs) {
  for (const std::string workflow : {"atacseq", "chipseq", "cutandrun"}) {
    SCOPED_TRACE(workflow);
    const auto step =
        workflow_catalog_query(json{{"workflow", workflow}, {"step", workflow + "_count"}});
    ASSERT_THAT(step, HoldsValue(::testing::_));
    EXPECT_EQ((*step)["kind"], "omics");
    EXPECT_EQ((*step)["entry"], "zelqa_extensions/run_stage.py");
    EXPECT_EQ((*step)["extensionStage"], true);
    EXPECT_EQ((*step)["configDefaults"], (json{{"peaks", "@auto"},
                                               {"samples", "@auto"},
                                               {"upstream_results", "@auto"},
                                               {"bam_pattern", ""},
                                               {"paired_end", true},
                                               {"strandedness", 0}}));
    const json& schema = (*step)["configSchema"];
    std::set<std::string> keys;
    for (const auto& [key, _] : schema["properties"].items()) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"peaks", "samples", "upstream_results", "bam_pattern",
                                           "paired_end", "strandedness"}));
    EXPECT_EQ(schema["required"], (json{"peaks", "samples"}));
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["properties"]["strandedness"]["type"], "integer");
    EXPECT_EQ(schema["properties"]["strandedness"]["enum"], (json{0, 1, 2}));
    const json& auto_inputs = (*step)["autoInputs"];
    EXPECT_EQ(auto_inputs["peaks"]["steps"], json{workflow + "_regions"});
    EXPECT_EQ(auto_inputs["peaks"]["artifact"], "regions.bed");
    EXPECT_EQ(auto_inputs["samples"]["steps"], json{workflow + "_upstream"});
    EXPECT_EQ(auto_inputs["samples"]["fromConfig"], "input");
    EXPECT_EQ(auto_inputs["samples"]["fallback"], "");
    EXPECT_EQ(auto_inputs["upstream_results"]["steps"], json{workflow + "_upstream"});
    EXPECT_EQ(auto_inputs["upstream_results"]["artifact"], ".");
    EXPECT_EQ(auto_inputs["upstream_results"]["fallback"], "");
    const json& contract = (*step)["contract"];
    EXPECT_EQ(contract["workflow"], workflow);
    EXPECT_EQ(contract["action"], "count");
    EXPECT_EQ(contract["upstream"], false);
    EXPECT_EQ(contract["required_config"], (json{"peaks", "samples"}));
    EXPECT_EQ(contract["required_outputs"], (json{"counts.tsv", "samples.csv"}));
  }
}

// Unknown workflows and steps are refused by their exact texts; case and
// spacing count.
TEST(WorkflowCatalogQuery, RefusesUnknownWorkflowsAndSteps) {
  struct Case {
    json arguments;
    std::string error;
  };
  for (const Case& c : {
           Case{{{"workflow", "RNASEQ"}}, "流程不存在"},
           Case{{{"workflow", " rnaseq"}}, "流程不存在"},
           Case{{{"workflow", ""}}, "流程不存在"},
           Case{{{"workflow", "gene_family"}, {"step", "PEP"}}, "步骤不存在"},
           Case{{{"workflow", "gene_family"}, {"step", "pep "}}, "步骤不存在"},
           // A step of another workflow is not this workflow's step.
           Case{{{"workflow", "rnaseq"}, {"step", "pep"}}, "步骤不存在"},
           Case{{{"workflow", "rnaseq"}, {"step", ""}}, "步骤不存在"},
       }) {
    SCOPED_TRACE(c.arguments.dump());
    EXPECT_THAT(workflow_catalog_query(c.arguments), FailsWith(c.error));
  }
}

// Over a given catalogue: an unreadable text answers the parser's message, a
// catalogue without a list of workflows "流程目录无效", and workflows without
// a text id are passed over; the first matching step wins, nodes before
// extra nodes.
TEST(WorkflowCatalogQuery, OverAGivenCatalogue) {
  const std::string invalid(kWorkflowCatalogInvalidText);
  for (const std::string text : {"{", "", "{\"workflows\": []} trailing"}) {
    SCOPED_TRACE(text);
    const auto answer = workflow_catalog_query(text, nullptr);
    ASSERT_FALSE(answer);
    EXPECT_FALSE(answer.error().message.empty());
    EXPECT_NE(answer.error().message, invalid);
  }
  for (const std::string text :
       {"[]", "{}", "{\"workflows\": null}", "{\"workflows\": {\"rnaseq\": {}}}", "7"}) {
    SCOPED_TRACE(text);
    EXPECT_THAT(workflow_catalog_query(text, nullptr), FailsWith(invalid));
    EXPECT_THAT(workflow_catalog_query(text, json{{"workflow", "rnaseq"}}), FailsWith(invalid));
  }

  const std::string text = json{
      {"version", "v"},
      {"workflows",
       {7,
        {{"id", 7}, {"name", "not by number"}},
        {{"id", "w"},
         {"nodes", {{{"id", "s"}, {"name", "node"}}, "not a step"}},
         {"extraNodes", {{{"id", "s"}, {"name", "extra"}}, {{"id", "t"}, {"entryPresent", true}}}}},
        {{"id", "w"},
         {"name", "second"}}}}}.dump();
  EXPECT_THAT(workflow_catalog_query(text, json{{"workflow", "7"}}),
              FailsWith(std::string(conversation::kWorkflowNotFoundText)));
  EXPECT_THAT(workflow_catalog_query(text, json{{"workflow", "w"}, {"step", "s"}}),
              HoldsValue(json{{"id", "s"}, {"name", "node"}}));
  EXPECT_THAT(workflow_catalog_query(text, json{{"workflow", "w"}, {"step", "t"}}),
              HoldsValue(json{{"id", "t"}, {"entryPresent", true}}));
  EXPECT_THAT(workflow_catalog_query(text, json{{"workflow", "w"}, {"step", "7"}}),
              FailsWith(std::string(kWorkflowStepNotFoundText)));
  const auto listed = workflow_catalog_query(text, nullptr);
  ASSERT_THAT(listed, HoldsValue(::testing::_));
  // A member that is missing, or a workflow that is no object, gives nulls.
  EXPECT_EQ((*listed)["workflows"][0], (json{{"id", nullptr},
                                             {"name", nullptr},
                                             {"description", nullptr},
                                             {"defaultSteps", nullptr}}));
  EXPECT_EQ((*listed)["workflows"].size(), 4U);
  const auto steps = workflow_catalog_query(text, json{{"workflow", "w"}});
  ASSERT_THAT(steps, HoldsValue(::testing::_));
  EXPECT_EQ((*steps)["name"], nullptr);
  EXPECT_EQ((*steps)["defaultSteps"], nullptr);
  EXPECT_EQ((*steps)["version"], "v");
  EXPECT_EQ((*steps)["steps"].size(), 4U);
  EXPECT_EQ((*steps)["steps"][3], (json{{"id", "t"},
                                        {"name", nullptr},
                                        {"software", nullptr},
                                        {"available", true},
                                        {"kind", nullptr}}));
}

// The two answer forms over single workflow objects: missing members and
// lists that are no lists.
TEST(WorkflowCatalogQuery, EntryFormsOfAWorkflow) {
  EXPECT_EQ(
      workflow_entry_json(json{{"id", "w"}, {"defaultSteps", {"a"}}, {"order", {"a"}}}),
      (json{{"id", "w"}, {"name", nullptr}, {"description", nullptr}, {"defaultSteps", {"a"}}}));
  EXPECT_EQ(workflow_entry_json(json("w")), (json{{"id", nullptr},
                                                  {"name", nullptr},
                                                  {"description", nullptr},
                                                  {"defaultSteps", nullptr}}));

  const json step = {{"id", "a"},       {"name", "A"},
                     {"software", "S"}, {"entryPresent", false},
                     {"kind", "cli"},   {"arguments", json::array()}};
  const json entry = {
      {"id", "a"}, {"name", "A"}, {"software", "S"}, {"available", false}, {"kind", "cli"}};
  EXPECT_EQ(workflow_software_entries(json{{"nodes", {step}}, {"extraNodes", "no list"}}),
            json::array({entry}));
  EXPECT_EQ(workflow_software_entries(json{{"extraNodes", {step, step}}}),
            json::array({entry, entry}));
  EXPECT_EQ(workflow_software_entries(json{{"nodes", json::object()}}), json::array());
  EXPECT_EQ(workflow_software_entries(json::array()), json::array());
}

}  // namespace
}  // namespace zelqa::remote::compute
