# Writes OUT: a table of every highlights and tags query file under QUERY_DIR
# (one folder per grammar package), each as a raw string literal.
file(GLOB files RELATIVE "${QUERY_DIR}" "${QUERY_DIR}/*/highlights.scm" "${QUERY_DIR}/*/highlights-jsx.scm"
     "${QUERY_DIR}/*/tags.scm")
list(SORT files)
set(body "// Generated from the grammar packages' query files; do not edit.\n")
string(APPEND body "#include \"embedded_queries.hpp\"\n\nnamespace tavro::highlight {\n\n")
string(APPEND body "const std::vector<EmbeddedQuery>& embedded_queries() {\n  static const std::vector<EmbeddedQuery> all = {\n")
foreach(f IN LISTS files)
  file(READ "${QUERY_DIR}/${f}" text)
  string(FIND "${text}" ")tavroq\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${f} contains the raw string delimiter")
  endif()
  string(APPEND body "    {\"${f}\", R\"tavroq(${text})tavroq\"},\n")
endforeach()
string(APPEND body "  };\n  return all;\n}\n\n}  // namespace tavro::highlight\n")
file(WRITE "${OUT}" "${body}")
