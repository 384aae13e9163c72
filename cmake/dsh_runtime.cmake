# The Node-side runtimes beside the executable: dsh-v2/node_modules (our
# packages from resources/dsh-v2, installed by npm ci from the committed lock
# file), scripts/ (from resources/scripts) and node/node. Reinstalled when a package, a preset or the lock changes.
set(ZELQA_DSH_SOURCE "${PROJECT_SOURCE_DIR}/resources/dsh-v2")
# The folder of the zelqa executable, where the program looks first.
set(ZELQA_RUNTIME_DIR "${CMAKE_BINARY_DIR}/src" CACHE INTERNAL "the folder of the built executable")
set(ZELQA_DSH_MODULES "${ZELQA_RUNTIME_DIR}/dsh-v2/node_modules" CACHE INTERNAL "the installed agent shell runtime")

file(GLOB_RECURSE _dsh_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false
     "${ZELQA_DSH_SOURCE}/packages/*" "${ZELQA_DSH_SOURCE}/presets/*")
# The scripts folder's own files only: its node_modules is what npm ci makes
# from the lock file listed here.
file(GLOB _scripts_inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false "${PROJECT_SOURCE_DIR}/resources/scripts/*")
list(APPEND _dsh_inputs ${_scripts_inputs})
list(APPEND _dsh_inputs "${ZELQA_DSH_SOURCE}/package.json" "${ZELQA_DSH_SOURCE}/package-lock.json"
     "${ZELQA_DSH_SOURCE}/.npmrc" "${ZELQA_DSH_SOURCE}/place-presets.mjs"
     "${PROJECT_SOURCE_DIR}/scripts/install-dsh-runtime")

set(_dsh_stamp "${ZELQA_RUNTIME_DIR}/dsh-v2/.installed")
add_custom_command(
  OUTPUT "${_dsh_stamp}"
  COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/install-dsh-runtime" "${ZELQA_RUNTIME_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_dsh_stamp}"
  DEPENDS ${_dsh_inputs}
  COMMENT "Installing the agent shell runtime (npm ci)"
  VERBATIM)
add_custom_target(zelqa_dsh_runtime ALL DEPENDS "${_dsh_stamp}")
