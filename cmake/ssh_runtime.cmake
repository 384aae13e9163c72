# The SSH client script's folder beside the executable: ssh/client.cjs and
# the relay ssh/relay.cjs, the bundle copier ssh/stage-workflows.cjs with
# ssh/node_modules, installed by npm ci from
# resources/ssh's committed lock file. Reinstalled when a script, the package
# files or the lock change.
set(ZELQA_SSH_SOURCE "${PROJECT_SOURCE_DIR}/resources/ssh")
set(ZELQA_SSH_CLIENT "${ZELQA_RUNTIME_DIR}/ssh/client.cjs" CACHE INTERNAL "the installed SSH client script")

set(_ssh_stamp "${ZELQA_RUNTIME_DIR}/ssh/.installed")
add_custom_command(
  OUTPUT "${_ssh_stamp}"
  COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/install-ssh-runtime" "${ZELQA_RUNTIME_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_ssh_stamp}"
  DEPENDS "${ZELQA_SSH_SOURCE}/client.cjs" "${ZELQA_SSH_SOURCE}/relay.cjs" "${ZELQA_SSH_SOURCE}/stage-workflows.cjs"
          "${ZELQA_SSH_SOURCE}/education.cjs"
          "${ZELQA_SSH_SOURCE}/package.json"
          "${ZELQA_SSH_SOURCE}/package-lock.json" "${ZELQA_SSH_SOURCE}/.npmrc"
          "${PROJECT_SOURCE_DIR}/scripts/install-ssh-runtime"
  COMMENT "Installing the SSH client script (npm ci)"
  VERBATIM)
add_custom_target(zelqa_ssh_runtime ALL DEPENDS "${_ssh_stamp}")
