# The proposal worker's folder beside the executable: proposal/worker.mjs
# with proposal/node_modules, installed by npm ci from resources/proposal's
# committed lock file. Reinstalled when the script, the package files or the
# lock change.
set(ZELQA_PROPOSAL_SOURCE "${PROJECT_SOURCE_DIR}/resources/proposal")
set(ZELQA_PROPOSAL_WORKER "${ZELQA_RUNTIME_DIR}/proposal/worker.mjs" CACHE INTERNAL "the installed proposal worker")

set(_proposal_stamp "${ZELQA_RUNTIME_DIR}/proposal/.installed")
add_custom_command(
  OUTPUT "${_proposal_stamp}"
  COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/install-proposal-runtime" "${ZELQA_RUNTIME_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_proposal_stamp}"
  DEPENDS "${ZELQA_PROPOSAL_SOURCE}/worker.mjs" "${ZELQA_PROPOSAL_SOURCE}/package.json"
          "${ZELQA_PROPOSAL_SOURCE}/package-lock.json" "${ZELQA_PROPOSAL_SOURCE}/.npmrc"
          "${PROJECT_SOURCE_DIR}/scripts/install-proposal-runtime"
  COMMENT "Installing the proposal worker (npm ci)"
  VERBATIM)
add_custom_target(zelqa_proposal_runtime ALL DEPENDS "${_proposal_stamp}")
