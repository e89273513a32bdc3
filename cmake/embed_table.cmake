# Run as: cmake -DROOT=dir -DFILES=a|b|... -DOUT=source.cpp -DHEADER=h -DSYMBOL=name -P embed_table.cmake
# Writes the files under ROOT (paths relative to it) as one table of
# EmbeddedFile entries, each served at "/" and its path, with the content
# type its extension names.
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(rows "")
set(i 0)
foreach(file ${files})
  get_filename_component(ext ${file} LAST_EXT)
  if(ext STREQUAL ".js" OR ext STREQUAL ".mjs")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  else()
    message(FATAL_ERROR "${file}: no content type for files ending in '${ext}'")
  endif()
  file(READ ${ROOT}/${file} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR size "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(REGEX REPLACE "(('[^']*',){16})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "// ${file}\nconst char kFile${i}[] = {\n${bytes}'\\0'};\n")
  string(APPEND rows "    {\"/${file}\", \"${type}\", {kFile${i}, ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.new "// Generated from the files it lists; edit those files, not this one.\n"
  "#include \"${HEADER}\"\n\nnamespace voxlet {\n\nnamespace {\n\n${arrays}\n}  // namespace\n\n"
  "extern const EmbeddedFile ${SYMBOL}[] = {\n${rows}};\n"
  "extern const std::size_t ${SYMBOL}_count = ${i};\n\n}  // namespace voxlet\n")
# An unchanged table keeps its object.
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
