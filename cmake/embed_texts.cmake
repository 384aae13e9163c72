# Texts stored in the executable at build time: each file becomes a function
# answering its content as a std::string_view, in a generated source file.
#
#   zelqa_embed_texts(TARGET target OUTPUT file.cpp HEADER "remote/x.h"
#                     NAMESPACE ns [TABLE table] TEXTS function1 path1 function2 path2 ...)
#
# With TABLE, the functions stay private to the file and `table()` answers
# them all in the order given, as `NamedText{name, text}` (which the header
# declares): a list that grows by one line per text.
# The generated file is rebuilt when one of the texts changes.
set(ZELQA_EMBED_TEXTS_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(zelqa_embed_texts)
  cmake_parse_arguments(E "" "TARGET;OUTPUT;HEADER;NAMESPACE;TABLE" "TEXTS" ${ARGN})
  set(_files)
  set(_pairs)
  list(LENGTH E_TEXTS _count)
  math(EXPR _last "${_count} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET E_TEXTS ${_i} _function)
    list(GET E_TEXTS ${_j} _file)
    get_filename_component(_file "${_file}" ABSOLUTE)
    list(APPEND _files "${_file}")
    list(APPEND _pairs "${_function}=${_file}")
  endforeach()
  list(JOIN _pairs "|" _joined)
  add_custom_command(
    OUTPUT "${E_OUTPUT}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${E_OUTPUT}" "-DHEADER=${E_HEADER}" "-DNAMESPACE=${E_NAMESPACE}"
            "-DTEXTS=${_joined}" "-DTABLE=${E_TABLE}" -P "${ZELQA_EMBED_TEXTS_SCRIPT}"
    DEPENDS ${_files} "${ZELQA_EMBED_TEXTS_SCRIPT}"
    COMMENT "Embedding texts into ${E_OUTPUT}"
    VERBATIM)
  target_sources(${E_TARGET} PRIVATE "${E_OUTPUT}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  # Script mode: write the source file. A raw string literal keeps every byte;
  # a text that holds the literal's closing sequence is refused. A text longer
  # than a literal may portably be is joined at run time from literals cut at
  # line ends.
  set(_close ")zelqa_text\"")
  set(_piece_most 60000)
  set(_body "// Generated at build time from the texts it names; edit those instead.\n#include \"${HEADER}\"\n\n#include <string>\n\nnamespace ${NAMESPACE} {\n")
  if(TABLE)
    string(APPEND _body "namespace {\n")
  endif()
  set(_entries "")
  string(REPLACE "|" ";" _pairs "${TEXTS}")
  foreach(_pair IN LISTS _pairs)
    string(FIND "${_pair}" "=" _at)
    string(SUBSTRING "${_pair}" 0 ${_at} _function)
    math(EXPR _from "${_at} + 1")
    string(SUBSTRING "${_pair}" ${_from} -1 _file)
    file(READ "${_file}" _text)
    string(FIND "${_text}" "${_close}" _clash)
    if(NOT _clash EQUAL -1)
      message(FATAL_ERROR "${_file} holds the sequence ${_close}")
    endif()
    string(LENGTH "${_text}" _size)
    if(_size LESS_EQUAL _piece_most)
      string(APPEND _body "\nstd::string_view ${_function}() {\n  return R\"zelqa_text(${_text}${_close};\n}\n")
    else()
      set(_joined "std::string(R\"zelqa_text(")
      set(_rest "${_text}")
      string(LENGTH "${_rest}" _left)
      while(_left GREATER _piece_most)
        string(SUBSTRING "${_rest}" 0 ${_piece_most} _head)
        string(FIND "${_head}" "\n" _cut REVERSE)
        if(_cut EQUAL -1)
          message(FATAL_ERROR "${_file} has a line longer than ${_piece_most} bytes")
        endif()
        math(EXPR _cut "${_cut} + 1")
        string(SUBSTRING "${_rest}" 0 ${_cut} _piece)
        string(SUBSTRING "${_rest}" ${_cut} -1 _rest)
        string(APPEND _joined "${_piece}${_close}) +\n      std::string(R\"zelqa_text(")
        string(LENGTH "${_rest}" _left)
      endwhile()
      string(APPEND _joined "${_rest}${_close})")
      string(APPEND _body "\nstd::string_view ${_function}() {\n  static const std::string text = ${_joined};\n  return text;\n}\n")
    endif()
    string(APPEND _entries "      {\"${_function}\", ${_function}()},\n")
  endforeach()
  if(TABLE)
    string(APPEND _body "\n}  // namespace\n\nstd::span<const NamedText> ${TABLE}() {\n  static const NamedText table[] = {\n${_entries}  };\n  return table;\n}\n")
  endif()
  string(APPEND _body "\n}  // namespace ${NAMESPACE}\n")
  file(WRITE "${OUTPUT}.new" "${_body}")
  file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.new")
endif()
