# tov_embed_resources(TARGET target RESOURCES key=path ... [DEPENDS target ...])
#
# Compiles files into an executable, where GetResourceBytes (util/resources.h)
# finds them: a numeric key is the resource number (131=path), any other key its
# name (dialing_codes.json=path). A path may be a generator expression such as
# $<TARGET_FILE:helper>; list such targets under DEPENDS. Call it once per
# executable.
#
# The bytes are pulled in by the assembler (.incbin) rather than spelled out as
# C++ text, so multi-megabyte files cost no compile time. The generated source
# carries each file's SHA-256, so a compiler cache never serves stale bytes.

set(TOV_EMBED_RESOURCES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/generate_resource_table.cmake
  CACHE INTERNAL "Writes the resource table of one executable")

function(tov_embed_resources)
  cmake_parse_arguments(ARG "" "TARGET" "RESOURCES;DEPENDS" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_RESOURCES)
    message(FATAL_ERROR "tov_embed_resources: TARGET and RESOURCES are required")
  endif()
  set(entries)
  set(files)
  foreach(item IN LISTS ARG_RESOURCES)
    string(FIND "${item}" "=" equals)
    if(equals LESS 1)
      message(FATAL_ERROR "tov_embed_resources: '${item}' is not key=path")
    endif()
    string(SUBSTRING "${item}" 0 ${equals} key)
    math(EXPR pathStart "${equals} + 1")
    string(SUBSTRING "${item}" ${pathStart} -1 path)
    if(NOT path MATCHES "^\\$<" AND NOT IS_ABSOLUTE "${path}")
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    endif()
    list(APPEND entries "${key}=${path}")
    list(APPEND files "${path}")
  endforeach()
  # The list travels as one argument, so its separator must not be ";".
  string(REPLACE ";" "|" packed "${entries}")
  string(MAKE_C_IDENTIFIER "${ARG_TARGET}" prefix)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_resources.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} -DPREFIX=${prefix} -DRESOURCES=${packed}
      -P ${TOV_EMBED_RESOURCES_SCRIPT}
    DEPENDS ${files} ${ARG_DEPENDS} ${TOV_EMBED_RESOURCES_SCRIPT}
    COMMENT "Embedding resources into ${ARG_TARGET}"
    VERBATIM)
  target_sources(${ARG_TARGET} PRIVATE ${output})
endfunction()
