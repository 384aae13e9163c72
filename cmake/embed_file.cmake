# A binary file stored in the executable's read-only data: a generated source
# takes the file in whole (.incbin) between two symbols, and names the file's
# SHA-256, so the compiler cache sees a new source whenever the file changes.
#   cmake -DINPUT=file -DOUTPUT=source.cpp -DSYMBOL=name -P embed_file.cmake
# gives `extern "C" const char name_begin[], name_end[];`.
file(SHA256 "${INPUT}" _digest)
file(WRITE "${OUTPUT}.new"
  "// Generated at build time to store ${INPUT} in the program.\n"
  "asm(\".pushsection .rodata\\n\"\n"
  "    \".balign 16\\n\"\n"
  "    \".global ${SYMBOL}_begin\\n\"\n"
  "    \"${SYMBOL}_begin:\\n\"\n"
  "    \".incbin \\\"${INPUT}\\\"\\n\"\n"
  "    \".global ${SYMBOL}_end\\n\"\n"
  "    \"${SYMBOL}_end:\\n\"\n"
  "    \".popsection\\n\");\n"
  "[[maybe_unused]] static const char ${SYMBOL}_sha256[] = \"${_digest}\";\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
