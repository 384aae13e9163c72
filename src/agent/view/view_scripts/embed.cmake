# Writes OUT, a C++ source that holds each script of SCRIPTS (file names in
# DIR, separated by commas) as one raw string, for dsh_view_scripts.h.
string(REPLACE "," ";" SCRIPTS "${SCRIPTS}")
set(_delimiter "zelqa_js")
set(_body "// Generated from src/agent/view/view_scripts; edit the .js files.\n#include \"agent/view/dsh_view_scripts.h\"\n\nnamespace zelqa::agent::view {\nnamespace {\n\n")
set(_index 0)
foreach(_name IN LISTS SCRIPTS)
  file(READ "${DIR}/${_name}" _text)
  string(FIND "${_text}" ")${_delimiter}\"" _clash)
  if(NOT _clash EQUAL -1)
    message(FATAL_ERROR "${_name} holds the raw string's end marker")
  endif()
  string(APPEND _body "constexpr char kScript${_index}[] = R\"${_delimiter}(${_text})${_delimiter}\";\n")
  math(EXPR _index "${_index} + 1")
endforeach()
string(APPEND _body "\n}  // namespace\n\n"
  "const std::vector<std::string_view>& dsh_view_init_scripts() {\n"
  "  static const std::vector<std::string_view> scripts{kScript0, kScript1, kScript2, kScript3};\n"
  "  return scripts;\n}\n\n"
  "std::string_view open_chat_session_function() { return kScript4; }\n\n"
  "std::string_view focus_composer_function() { return kScript5; }\n\n"
  "}  // namespace zelqa::agent::view\n")
file(WRITE "${OUT}.tmp" "${_body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
