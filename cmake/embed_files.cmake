# Script mode: writes a C++ source holding each input file as a byte array, with a table of
# (name, bytes) returned by one function.
#   cmake -DOUTPUT=<file.cpp> -DHEADER=<include> -DNAMESPACE=<ns> -DFUNCTION=<name>
#         -DENTRY=<type> -DFILES=<a;b;...> -P embed_files.cmake
set(body "")
set(table "")
set(index 0)
foreach(path IN LISTS FILES)
    file(READ ${path} hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    get_filename_component(name ${path} NAME)
    string(APPEND body "constexpr unsigned char file_${index}[] = {${bytes}};\n")
    string(APPEND table "    {\"${name}\", file_${index}},\n")
    math(EXPR index "${index} + 1")
endforeach()
set(text "// Generated at build time from ${index} files; do not edit.\n#include \"${HEADER}\"\n\n")
string(APPEND text "namespace ${NAMESPACE} {\nnamespace {\n${body}\nconst ${ENTRY} entries[] = {\n${table}};\n}  // namespace\n\n")
string(APPEND text "std::span<const ${ENTRY}> ${FUNCTION}() {\n    return entries;\n}\n\n}  // namespace ${NAMESPACE}\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
