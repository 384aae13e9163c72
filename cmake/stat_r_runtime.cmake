# The statistics plots' R runtime beside the executable: stat-r/bin/x64/Rscript
# (resources/stat-r/Rscript, a launcher of Debian's R) and stat-r/library with
# a link to every package the plots load that lies outside R's base library.
# Laid out again when the launcher, the script or Debian's ggplot2 changes.
set(ZELQA_STAT_R_DIR "${ZELQA_RUNTIME_DIR}/stat-r" CACHE INTERNAL "the installed statistics R runtime")

set(_stat_r_stamp "${ZELQA_STAT_R_DIR}/.installed")
set(_stat_r_inputs "${PROJECT_SOURCE_DIR}/resources/stat-r/Rscript"
    "${PROJECT_SOURCE_DIR}/scripts/install-stat-r-runtime")
if(EXISTS "/usr/lib/R/site-library/ggplot2/DESCRIPTION")
  list(APPEND _stat_r_inputs "/usr/lib/R/site-library/ggplot2/DESCRIPTION")
endif()
add_custom_command(
  OUTPUT "${_stat_r_stamp}"
  COMMAND bash "${PROJECT_SOURCE_DIR}/scripts/install-stat-r-runtime" "${ZELQA_RUNTIME_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${_stat_r_stamp}"
  DEPENDS ${_stat_r_inputs}
  COMMENT "Laying out the statistics R runtime (stat-r)"
  VERBATIM)
add_custom_target(zelqa_stat_r_runtime ALL DEPENDS "${_stat_r_stamp}")
