# Compiles a file into the executable as a byte array:
#   voxlet_embed(TARGET file symbol)
# defines `extern const char symbol[]; extern const size_t symbol_size;`
# (the array holds a terminating NUL beyond symbol_size).
set(VOXLET_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake)

function(voxlet_embed target file symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_CURRENT_SOURCE_DIR}/${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${VOXLET_EMBED_SCRIPT}
    DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${file} ${VOXLET_EMBED_SCRIPT}
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()

# Compiles files into the executable as one generated table:
#   voxlet_embed_table(TARGET symbol HEADER header FILES file...
#                      [GENERATED file...])
# defines `extern const EmbeddedFile symbol[]; extern const size_t
# symbol_count;` with an entry per file, served at "/" and the file's path:
# FILES relative to the source tree, GENERATED relative to the build's
# generated/ folder (made by a custom command of this build);
# `header` declares EmbeddedFile.
set(VOXLET_EMBED_TABLE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_table.cmake)

function(voxlet_embed_table target symbol)
  cmake_parse_arguments(ARG "" "HEADER" "FILES;GENERATED" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded/${symbol}.cpp)
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/generated)
  set(inputs "")
  foreach(file ${ARG_FILES})
    list(APPEND inputs ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  endforeach()
  foreach(file ${ARG_GENERATED})
    list(APPEND inputs ${generated}/${file})
  endforeach()
  string(REPLACE ";" "|" listed "${ARG_FILES}")
  string(REPLACE ";" "|" made "${ARG_GENERATED}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_SOURCE_DIR} -DFILES=${listed} -DGENERATED_ROOT=${generated}
            -DGENERATED=${made} -DOUT=${out} -DHEADER=${ARG_HEADER} -DSYMBOL=${symbol} -P ${VOXLET_EMBED_TABLE_SCRIPT}
    DEPENDS ${inputs} ${VOXLET_EMBED_TABLE_SCRIPT}
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
