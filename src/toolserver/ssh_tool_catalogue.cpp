/*
 * Builds the tool list that the agent's model reads: for each tool a name, a description and a
 * JSON Schema of its arguments. Small helpers return schema fragments, object_schema joins them
 * into a tool's argument object, and tool wraps that object with its name and description.
 * ssh_tool_catalogue appends the entries one after another and depends on no input or changing
 * state, so each call builds an equal value. ssh_tool_catalogue_text serializes that value on its
 * first call and shares the one text from then on. The schemas only tell the agent what to send,
 * so a limit changed here changes what the agent is told and nothing else.
 */
#include "toolserver/ssh_tool_catalogue.h"

#include <initializer_list>

namespace zelqa::toolserver {
namespace {

using nlohmann::json;

// The double braces matter in this and the following helpers: nlohmann::json turns a braced list
// into an object only when each element is a pair that starts with a text. {{"type", "string"}}
// gives {"type":"string"}, while single braces would give the array ["type","string"].
json text() { return {{"type", "string"}}; }
json text(const char* description) { return {{"description", description}, {"type", "string"}}; }
// The pattern is a regular expression in JSON Schema's sense, which matches anywhere in the text
// unless it is anchored, so a pattern that must cover the whole value needs both ^ and $.
json text_pattern(const char* pattern) { return {{"pattern", pattern}, {"type", "string"}}; }
json integer() { return {{"type", "integer"}}; }
// The minimum is inclusive: integer_from(0) admits 0 and excludes -1. No upper limit is written.
json integer_from(int minimum) { return {{"minimum", minimum}, {"type", "integer"}}; }
// Both ends are inclusive, so integer_within(4, 65536) admits 4 and 65536 and excludes 3 and
// 65537. The parameters come minimum first, although the members are written maximum first.
json integer_within(int minimum, int maximum) {
  return {{"maximum", maximum}, {"minimum", minimum}, {"type", "integer"}};
}
json boolean() { return {{"type", "boolean"}}; }
// Without "properties" or "additionalProperties" the schema admits an object with whatever
// members. It suits arguments keyed by names that are not fixed here, whose meaning the tool's
// description has to explain.
json any_object() { return {{"type", "object"}}; }
json any_object(const char* description) {
  return {{"description", description}, {"type", "object"}};
}
// Sets no least length, so an empty list satisfies it, even where the argument itself is required.
json text_list() { return {{"items", text()}, {"type", "array"}}; }
// An empty schema object places no limit on the value, so text, lists and objects all fit. It has
// to be json::object(): a default json would be written as null, which is not a schema.
json any_value() { return json::object(); }
// Lists the permitted values without a "type", since the values alone already decide what fits.
// The array is filled by push_back, so it stays an array whatever the number of values;
// one_of({"list", "read"}) gives {"enum":["list","read"]}.
json one_of(std::initializer_list<const char*> values) {
  json list = json::array();
  for (const char* value : values) list.push_back(value);
  return {{"enum", std::move(list)}};
}
// Shared by workflow_catalog, workflow_plan and workspace_analysis, so a workflow added here
// appears in all three. The other tools with a "workflow" argument declare it as plain text and do
// not show the agent these values.
json workflow_list() {
  return one_of({"gene_family", "rnaseq", "singlecell", "spatial", "metagenome", "atacseq",
                 "chipseq", "cutandrun", "methylseq", "easygs_genomic_prediction"});
}

// Whether an argument object may carry members that its schema does not name. Closed writes
// "additionalProperties": false; Open writes nothing, which JSON Schema takes as permission.
enum class Extra { Closed, Open };

// One argument of a tool, or one member of a nested object, as object_schema takes it. It stays an
// aggregate so that entries can be written as {"path", text(), true}; leaving out the third value
// makes the argument optional.
struct Arg {
  const char* name;
  json schema;
  bool required = false;
};

// An object schema; "required" lists the required arguments in the order
// given and is left out when there are none.
json object_schema(std::initializer_list<Arg> args, Extra extra) {
  // Starts as an object, not null, because a tool without arguments never enters the loop:
  // list_servers must get "properties": {} and not "properties": null.
  json properties = json::object();
  json required = json::array();
  for (const Arg& arg : args) {
    // The members of a json object are kept sorted by key, so the order of the arguments is lost
    // here and survives only in "required". For server_placement the properties are written as
    // confirmation, mode, serverId. A name given twice would keep only its later schema. The
    // schema is copied because the elements of an initializer_list are const.
    properties[arg.name] = arg.schema;
    if (arg.required) required.push_back(arg.name);
  }
  json schema = {{"properties", std::move(properties)}, {"type", "object"}};
  if (!required.empty()) schema["required"] = std::move(required);
  if (extra == Extra::Closed) schema["additionalProperties"] = false;
  return schema;
}

// The argument that names the server a call is for, required wherever it appears. Every tool takes
// it except workflow_catalog and list_servers. It stands first in those tools' lists, so
// "serverId" also comes first in their "required".
Arg server_id() { return {"serverId", text(), true}; }

// The tools whose only argument is the server.
json server_only(Extra extra) { return object_schema({server_id()}, extra); }

// Makes one entry of the list. The name is what a later call sends back to be routed, so it has to
// agree with the name that call_ssh_tool knows; a name unknown there is answered with "Unknown
// tool". The schema is taken by value and moved in, which spares a copy of the nested object.
json tool(const char* name, const char* description, json input_schema) {
  return {{"description", description}, {"inputSchema", std::move(input_schema)}, {"name", name}};
}

// A map from freely chosen keys to recipes: the outer "additionalProperties" holds a schema
// instead of false, so every member, whatever its key, must fit the recipe. {"a": {"packages":
// ["x"]}} fits, while {"a": {"package": ["x"]}} does not, as the inner object is closed. All three
// recipe members are optional, so {} is a valid recipe too.
json recipes() {
  json recipe = object_schema(
      {{"packages", text_list()}, {"channels", text_list()}, {"script", text()}}, Extra::Closed);
  return {{"additionalProperties", std::move(recipe)}, {"type", "object"}};
}

}  // namespace

json ssh_tool_catalogue() {
  constexpr Extra closed = Extra::Closed;
  constexpr Extra open = Extra::Open;
  // An array keeps the order of the push_back calls, unlike the members of an object, so the
  // position of an entry below is its position in the list the agent gets. The header states that
  // order as fixed and gives the number of tools, so an added or removed entry has to be matched
  // there.
  json tools = json::array();
  // "mode" is optional because leaving it out is how the agent reads the placement without
  // changing it. The schema cannot express that "confirmation" belongs with standalone or cluster,
  // so the description alone carries that rule.
  tools.push_back(tool(
      "server_placement",
      "Read server execution placement (omit mode). If needs_confirmation, ask the user whether "
      "this is a "
      "standalone compute server or a cluster login node and WAIT for their answer. Only then set "
      "mode=standalone or cluster with confirmation equal to the latest real user reply verbatim. "
      "Do not "
      "infer standalone from missing sbatch. Saved settings are reused; never ask again for each "
      "task. "
      "mode=auto resets the setting. On PBS/SGE/LSF use the site's scheduler submission commands; "
      "never run "
      "heavy work on a login node. Diagnostics, file browsing and log reads remain available.",
      object_schema({server_id(),
                     {"mode", one_of({"auto", "standalone", "cluster"})},
                     {"confirmation", text()}},
                    closed)));
  // "executionId" is optional here but required by execute_cancel below: a status may be asked for
  // without naming an execution, whereas a cancellation has to say which one it stops.
  tools.push_back(
      tool("execute_status",
           "Recover status and bounded logs of a direct execute command without rerunning it.",
           object_schema({server_id(), {"executionId", text()}}, closed)));
  tools.push_back(
      tool("execute_cancel",
           "Cancel only the identified direct execute process group; verify returned state.",
           object_schema({server_id(), {"executionId", text(), true}}, closed)));
  // The agent may choose "executionId" itself, and the pattern limits it to 1 to 80 ASCII letters,
  // digits, underscores and hyphens: "check_1-b" fits, "check 1" and an empty text do not. Only
  // this tool shows the pattern; execute_status and execute_cancel take the ID as plain text. The
  // lower limit of "timeoutSeconds" is 0 and not 1 because 0 has a meaning of its own, waiting
  // until the command completes.
  tools.push_back(
      tool("execute",
           "Run a command or custom script directly on a selected server with its saved account. "
           "No remote Python "
           "or Conda is required to start this tool. Use it for diagnostics, lightweight "
           "environment repair, input "
           "checks and parameter preparation. Before heavy work inspect server_placement; use "
           "workspace_analysis or "
           "workflow_plan for computation, or the site scheduler for PBS/SGE/LSF. Never launch "
           "heavy commands "
           "directly on a cluster login node or an unclassified server. Read protected_paths and "
           "never modify "
           "registered original-data paths, including through scripts; use "
           "server_write/server_copy/server_delete "
           "for software-checked file operations. Formal analysis must use the selected built-in "
           "workflow through "
           "workflow_plan. Commands and outcomes are audited. Inspect exit code and outputs before "
           "reporting "
           "success; after connection loss check whether work already ran before retrying. Each "
           "command has a "
           "durable executionId, PID and logs. Timeout only ends waiting, never resubmits. Use "
           "execute_status or "
           "execute_cancel with the returned ID. After a timeout, cancellation or uncertain reply, "
           "identical "
           "commands reuse the previous execution. Successful completed diagnostics run freshly "
           "next time. An "
           "explicit executionId always identifies the same command; supply a NEW ID only for an "
           "intentional rerun. "
           "timeoutSeconds 0 waits until completion; cancel stops the tracked process group.",
           object_schema({server_id(),
                          {"command", text(), true},
                          {"description", text("Short purpose, without credentials")},
                          {"timeoutSeconds", integer_from(0)},
                          {"executionId", text_pattern("^[A-Za-z0-9_-]{1,80}$")}},
                         closed)));
  // Only the server is required, since a call may give either "command" or one of the built-in
  // actions. That a command takes precedence when both are present is told in the description; the
  // schema lets both through together.
  tools.push_back(
      tool("server_environment",
           "Inspect or repair server software directly through SSH, even when Python or Conda is "
           "broken. For heavy "
           "compilation/installations inspect server_placement and submit through the scheduler on "
           "clusters; "
           "unknown placement requires asking the user once. Lightweight diagnostics and repair "
           "remain available. "
           "The model may provide commands for diagnosis, installation, package configuration or a "
           "custom repair "
           "script; command takes precedence over the built-in actions. Without command, "
           "inspect/repair/status "
           "provide the optional bundled runtime helper, with configurable Python and channel. "
           "Registered protected "
           "data must not be modified. Commands and outcomes are audited. Formal analysis "
           "continues through "
           "workflow_plan. Check real exit codes/logs and explain unresolved prerequisites. "
           "timeoutSeconds 0 waits "
           "without an execution deadline.",
           object_schema({server_id(),
                          {"action", one_of({"inspect", "repair", "status", "execute"})},
                          {"command", text()},
                          {"description", text()},
                          {"pythonVersion", text()},
                          {"channel", text()},
                          {"timeoutSeconds", integer_from(0)}},
                         closed)));
  // Has no "serverId", as the fixed workflows are the same for every server. Both arguments are
  // optional: with neither, the call asks for the list of workflows, and with both, for the
  // parameters of one step.
  tools.push_back(tool("workflow_catalog",
                       "List fixed workflows or obtain declared parameters for one workflow/step. "
                       "Source software and step "
                       "order are fixed; scientific parameter choices belong to the user. No "
                       "biological approval checkpoints. "
                       "Query workflow and step for detailed editable parameters.",
                       object_schema({{"workflow", workflow_list()}, {"step", text()}}, closed)));
  tools.push_back(
      tool("workflow_inspect",
           "Read only file names, sizes and text-table headers in a user-provided absolute input "
           "folder or "
           "registered source. Other account-readable reference paths can be inspected with "
           "server_files. Ask the "
           "user for sample groups or missing parameters; do not infer biological design.",
           object_schema({server_id(), {"source", text()}, {"input", text(), true}}, closed)));
  // "steps" is optional here but required by workflow_prepare, which may start an installation and
  // so has to be told which steps it is for.
  tools.push_back(
      tool("workflow_readiness",
           "Inspect required software and missing dependencies for selected steps before preparing "
           "or repairing the environment.",
           object_schema({server_id(),
                          {"workflow", text(), true},
                          {"steps", text_list()},
                          {"parameters", any_object()},
                          {"configs", any_object()}},
                         closed)));
  // "timeoutSeconds" ranges from 30 to 604800, which is 7 days of 86400 seconds; unlike in
  // execute, 0 is outside the range. The description asks for the same "requestId" when a call is
  // merely sent again and for a new one when its content changes, so the two cases can be told
  // apart. "recipes" is left out to use the declared dependencies.
  tools.push_back(tool("workflow_prepare",
                       "Reuse verified server environments first; a repeated recipe does not force "
                       "installation. Unknown probe "
                       "results never trigger installation. Use a stable requestId for transport "
                       "retries and change it for "
                       "changed content. Prepare or repair selected step environments. Model "
                       "controls per-step recipes: "
                       "packages (Conda specs), channels and script (shell executed in a new "
                       "user-owned Conda environment; "
                       "preserve input files and use server_delete for all intentional deletions). "
                       "Omit recipes to use "
                       "declared dependencies. If state is needs_confirmation or "
                       "placement_unavailable, no installation task "
                       "was created: resolve server_placement first, then retry the original "
                       "selection. Do not poll an absent "
                       "task. For an allocated task poll workflow_prepare_status; after terminal "
                       "failure inspect logs, revise "
                       "recipes and retry with a new requestId. Existing environments are "
                       "preserved until validation succeeds.",
                       object_schema({server_id(),
                                      {"workflow", text(), true},
                                      {"steps", text_list(), true},
                                      {"parameters", any_object()},
                                      {"configs", any_object()},
                                      {"requestId", text()},
                                      {"timeoutSeconds", integer_within(30, 604800)},
                                      {"recipes", recipes()}},
                                     closed)));
  tools.push_back(tool(
      "workflow_prepare_cancel",
      "Cancel this environment request or stop waiting. Other tasks sharing a build continue. "
      "Poll status until stopped; cancellation acceptance is not proof that processes stopped.",
      object_schema({server_id(), {"id", text(), true}}, closed)));
  tools.push_back(
      tool("workflow_prepare_status",
           "Read environment installation progress and logs; diagnose failures, revise recipe and "
           "retry without asking user to configure software.",
           object_schema({server_id(), {"workflow", text(), true}}, closed)));
  // "step" is optional because the image can be registered for a whole workflow as well as for one
  // step of it.
  tools.push_back(tool(
      "workflow_environment",
      "Register an existing immutable local image for a workflow or individual step; readiness "
      "must still pass.",
      object_schema(
          {server_id(), {"workflow", text(), true}, {"image", text(), true}, {"step", text()}},
          closed)));
  // "parameters" and "configs" stay open objects, as their members depend on the chosen stages;
  // the agent learns the names from workflow_catalog. "preferences" is by contrast a closed object
  // with one known member, so another key in it does not fit even though the whole argument may be
  // left out. "cpu", "memoryMb" and "timeoutSeconds" are integers without limits in this schema.
  tools.push_back(tool(
      "workflow_plan",
      "Prepare any of the fixed pipelines. First collect the user-provided server, absolute data "
      "folder (or "
      "optional registered source and relative folder), selected stages and parameter choices. "
      "Parameters must "
      "follow workflow_catalog. Following a real user execution request, the native app validates "
      "and "
      "automatically submits this plan. Do not call this tool for plan-only discussions or "
      "explicit do-not-run "
      "requests; use workflow_catalog and workflow_inspect instead. No arbitrary command, image, "
      "script, "
      "environment or Nextflow config is allowed. Do not impose extra biological audit gates or "
      "independent-replicate minimums. The source software handles its own numerical requirements.",
      object_schema(
          {server_id(),
           {"workflow", workflow_list(), true},
           {"source", text()},
           {"input",
            text("Absolute path on the server (recommended), or relative data folder within "
                 "source; dot means "
                 "the chosen source folder."),
            true},
           {"steps", text_list()},
           {"prefix", text()},
           {"parameters",
            any_object("Objects keyed by selected stage ID; only the CLI-declared typed fields.")},
           {"preferences", object_schema({{"library_strandness",
                                           one_of({"", "non_stranded", "forward", "reverse"})}},
                                         closed)},
           {"configs", any_object("Objects keyed by selected omics stage ID; use catalog defaults "
                                  "and user choices, paths "
                                  "may be absolute account-readable paths, relative to chosen "
                                  "input or @stage:artifact.")},
           {"cpu", integer()},
           {"memoryMb", integer()},
           {"timeoutSeconds", integer()}},
          closed)));
  tools.push_back(
      tool("workflow_plans",
           "List saved fixed-workflow plans and actual execution states on a selected server. "
           "Execution requests are submitted automatically after validation. Read the actual task "
           "state and outputs; exit zero alone does not prove successful results.",
           server_only(closed)));
  // Takes an id and a digest that an earlier reply of workflow_plan or workflow_plans gave out, so
  // it cannot be the first call about a plan. workflow_resume takes the same arguments for a plan
  // that was interrupted.
  tools.push_back(
      tool("workflow_confirm",
           "Submit a previously prepared fixed-workflow plan after the user has requested "
           "execution in this "
           "conversation. The application checks that existing intent automatically; no additional "
           "confirmation "
           "click. Use the exact id and digest returned by workflow_plan/workflow_plans.",
           object_schema({server_id(), {"id", text(), true}, {"digest", text(), true}}, closed)));
  tools.push_back(
      tool("workflow_resume",
           "Continue a previously interrupted fixed-workflow plan after the user requested "
           "execution. The "
           "application checks recorded conversation intent automatically and preserves completed "
           "outputs; no "
           "additional confirmation click. Use the exact id and digest returned by workflow_plans.",
           object_schema({server_id(), {"id", text(), true}, {"digest", text(), true}}, closed)));
  // Without "file" the call asks for the steps, the parameters and the list of result files; a
  // name from that list is then given as "file" to read its text. The usual use is therefore two
  // calls.
  tools.push_back(tool(
      "workflow_result",
      "Read the actual executed steps, user parameters and result files of a fixed pipeline. "
      "Optionally "
      "provide file from the returned file list to read up to 64 KiB of actual text results for "
      "interpretation. No arbitrary paths.",
      object_schema({server_id(), {"id", text(), true}, {"file", text()}}, closed)));
  tools.push_back(tool(
      "protected_paths",
      "Read the user-managed original-data protection list. Paths and their contents cannot be "
      "modified, overwritten, moved or deleted. Reading, copying out and links outside are "
      "allowed. Only the desktop user can add or remove protection entries.",
      server_only(closed)));
  tools.push_back(
      tool("server_delete",
           "Delete account-writable files or directories outside registered original-data paths, "
           "moving them into recoverable trash immediately with an audit record. Protected paths "
           "and their ancestors cannot be deleted. No extra approval is required.",
           object_schema({server_id(), {"path", text(), true}, {"recursive", boolean()}}, closed)));
  // "content" takes any JSON value because a structured config file can be given as an object or a
  // list and not only as finished text. workspace_script, which stores a script, takes text alone.
  tools.push_back(
      tool("server_write",
           "Write a new text or structured config file at any absolute server path writable by the "
           "SSH account. "
           "Directory creation is automatic. Registered original-data paths cannot be modified. "
           "Outside protected "
           "paths, existing files are backed up and replaced without another approval. No deletion "
           "or arbitrary "
           "host commands. Project/session filing is automatic.",
           object_schema({server_id(), {"path", text(), true}, {"content", any_value(), true}},
                         closed)));
  tools.push_back(tool(
      "server_copy",
      "Copy an account-readable file or directory, including binary results or indexes, to any "
      "writable "
      "absolute server path. Nested links are preserved. Does not delete or modify the source. "
      "Registered "
      "protected destinations cannot be written; other existing destinations are backed up and "
      "replaced "
      "without another approval. Operations are audited and project/session filing is automatic.",
      object_schema({server_id(), {"source", text(), true}, {"path", text(), true}}, closed)));
  // Reading goes on by sending back the "nextOffset" and "version" of the previous reply as
  // "offset" and "version". The unit of "offset" depends on the operation: 100 means byte 100 for
  // read but entry 100 for list, so an offset from one must not be used with the other.
  tools.push_back(tool(
      "server_files",
      "List or stat account-accessible paths, or read a UTF-8 text page (default 8192 bytes). "
      "Continue with returned nextOffset and version. Offset counts bytes for read and entries "
      "for list.",
      object_schema({server_id(),
                     {"path", text(), true},
                     {"operation", one_of({"list", "read", "stat"})},
                     {"offset", integer_from(0)},
                     {"limit", integer_within(4, 65536)},
                     {"version", text()}},
                    closed)));
  // The required argument is "operation", not "path" as in server_files, because some operations,
  // such as info, concern no particular path. Which of the optional arguments an operation needs
  // is not expressed in the schema.
  tools.push_back(
      tool("workspace_files",
           "Browse and organize the application workspace with list/read/stat, mkdir, move, "
           "rename, search, delete "
           "and trash. Relative paths refer to the workspace. For text reads, continue with "
           "returned nextOffset and "
           "version. Registered original-data paths remain protected; deletions are recoverable "
           "and audited.",
           object_schema({server_id(),
                          {"operation",
                           one_of({"info", "contexts", "external", "list", "read", "stat", "mkdir",
                                   "move", "rename", "search", "delete", "trash"}),
                           true},
                          {"path", text()},
                          {"offset", integer_from(0)},
                          {"limit", integer_within(4, 65536)},
                          {"version", text()},
                          {"destination", text()},
                          {"query", text()}},
                         closed)));
  // "format" is required and says how "content" is to be written: objects and lists for YAML and
  // JSON, rows for CSV and TSV. "columns" belongs to the last two, but the schema accepts it with
  // every format.
  tools.push_back(
      tool("workspace_config",
           "Write a sample/config table at a workspace-relative or absolute server path outside "
           "registered "
           "original-data protection. YAML/JSON uses objects/lists, CSV/TSV uses rows with "
           "columns. Existing files "
           "are backed up before replacement. Returned absolute paths work with fixed workflows.",
           object_schema({server_id(),
                          {"path", text(), true},
                          {"format", one_of({"yaml", "json", "csv", "tsv"}), true},
                          {"content", any_value(), true},
                          {"columns", text_list()}},
                         closed)));
  tools.push_back(tool(
      "workspace_restore",
      "Restore a deleted application-workspace entry by trashId. Never overwrite another file.",
      object_schema({server_id(), {"trashId", text(), true}}, closed)));
  tools.push_back(
      tool("workspace_index",
           "Build a reference index as a logged task, preserving FASTA/GTF inputs and writing a "
           "separate result. "
           "Uses fixed index recipes and already prepared approved workflow environment; no host "
           "commands. Returns "
           "job and generated index path. Check task_list/task_logs for completion before using "
           "the index.",
           object_schema({server_id(),
                          {"kind", one_of({"hisat2", "salmon", "star", "bowtie2", "bwa"}), true},
                          {"fasta", text(), true},
                          {"gtf", text()},
                          {"cpu", integer()},
                          {"memoryMb", integer()},
                          {"timeoutSeconds", integer()}},
                         closed)));
  tools.push_back(tool(
      "workspace_script",
      "Save or update a custom server script at a workspace-relative or absolute path outside "
      "registered "
      "original-data protection. Existing files are backed up before replacement. Execute directly "
      "with "
      "execute or as a logged durable task with workspace_analysis. Formal analyses continue "
      "through the "
      "selected fixed source and workflow_plan.",
      object_schema({server_id(), {"path", text(), true}, {"content", text(), true}}, closed)));
  // "inputs" and "argv" must be present even when there is nothing to pass; an empty list
  // satisfies both. "workflow", "step" and "image" may be left out, and without "image" the host
  // tools are used if no prepared environment exists.
  tools.push_back(
      tool("workspace_analysis",
           "Run a custom script as a durable, logged task using a prepared Conda environment or "
           "the host tools. No "
           "Conda environment is required for image host:direct; when image is omitted the host is "
           "used if no "
           "prepared environment exists. Pass input paths and argv. Write results to /output for "
           "automatic project "
           "filing; other account-writable locations are also available. Never modify registered "
           "protected data. "
           "For software installation or repair use server_environment or execute. Formal analyses "
           "continue "
           "through workflow_plan. Inspect task_list/task_logs for actual completion.",
           object_schema({server_id(),
                          {"workflow", workflow_list()},
                          {"step", text()},
                          {"inputs", text_list(), true},
                          {"argv", text_list(), true},
                          {"cpu", integer()},
                          {"memoryMb", integer()},
                          {"timeoutSeconds", integer()},
                          {"image", text("Optional prepared environment identifier; host:direct "
                                         "uses host tools without Conda.")}},
                         closed)));
  // One of the three tools with an open schema, together with task_list and cancel_task: members
  // beyond the named ones do not break it.
  tools.push_back(tool(
      "compute_status",
      "Inspect this SSH user's Conda readiness, registered environments and input data sources.",
      server_only(open)));
  // With "id" the call reads one job instead of the list. "callId" and "argsHash" are required
  // only inside "prepareOrigin": a call without that object is valid, but one that gives it has to
  // fill both. The nested object is closed although the tool's own argument object is open.
  tools.push_back(
      tool("task_list",
           "List tasks, or pass a submitted job id to read only that existing job in this session. "
           "Use its id when following work.",
           object_schema({server_id(),
                          {"id", text()},
                          {"prepareOrigin", object_schema({{"callId", text(), true},
                                                           {"argsHash", text(), true},
                                                           {"requestId", text()}},
                                                          closed)}},
                         open)));
  // A call chooses between new text since the last page, the latest part with "tail", and a past
  // page with "segment" and "offset". The schema does not keep these apart. The largest
  // "limitBytes", 65536, is the 64 KiB that the description names.
  tools.push_back(tool("task_logs",
                       "Read new task log text since the last delivered page in this session, "
                       "starting with a bounded tail. Use "
                       "tail:true for the latest 64 KiB, or segment and byte offset for an "
                       "explicit historical page. Empty new "
                       "text does not imply failure; query task state.",
                       object_schema({server_id(),
                                      {"id", text(), true},
                                      {"segment", text()},
                                      {"offset", integer_from(0)},
                                      {"tail", boolean()},
                                      {"limitBytes", integer_within(4, 65536)}},
                                     closed)));
  tools.push_back(tool(
      "server_audit",
      "Read the server file-operation and task audit history. Direct server commands also have "
      "a local account log in logs/server-commands.jsonl with conversation ID, command/result "
      "summaries and hashes.",
      server_only(closed)));
  tools.push_back(tool(
      "cancel_task",
      "Request cancellation of this account's task; preserves original data and partial outputs.",
      object_schema({server_id(), {"id", text(), true}}, open)));
  // The name has to stay equal to kListServersTool, since this tool is answered from the kept
  // server list before a call reaches call_ssh_tool. It takes no arguments: the empty list gives a
  // closed object with no properties and no "required".
  tools.push_back(
      tool("list_servers",
           "List only SSH servers explicitly selected by the user. Never request or expose "
           "credentials.",
           object_schema({}, closed)));
  tools.push_back(
      tool("get_resources",
           "Read CPU, memory, disk and GPU metrics on the selected server. For environment "
           "installation/repair use server_environment or execute, even if remote Python or Conda "
           "cannot start. Use workflow_prepare for workflow-specific recipes and workflow_plan for "
           "formal analysis.",
           server_only(closed)));
  // Wrapped in an object under "tools", the form in which an MCP server answers a request for its
  // tools. The array is moved, as it holds every description and schema.
  return {{"tools", std::move(tools)}};
}

// The static is initialized once, on the first call, and C++ makes other threads that arrive
// meanwhile wait for it. Callers get a reference to the shared pointer, so they can copy the
// pointer to hold on to the text without copying the text itself; the const string keeps them from
// changing what others read. dump() without an indent writes the compact form on one line.
const std::shared_ptr<const std::string>& ssh_tool_catalogue_text() {
  static const auto text = std::make_shared<const std::string>(ssh_tool_catalogue().dump());
  return text;
}

}  // namespace zelqa::toolserver
