# Our own Wayland protocol definitions (protocols/*.xml) turned into C by wayland-scanner:
# quorbel_wayland_protocol(<xml> <target-for-code>) generates the client and server headers
# into the build tree (on the include path of <target> and everything that links it) and
# compiles the interface code into <target> once, so client and test server share it.
pkg_get_variable(QUORBEL_WAYLAND_SCANNER wayland-scanner wayland_scanner)
if(NOT QUORBEL_WAYLAND_SCANNER)
  message(FATAL_ERROR "wayland-scanner not found (package libwayland-bin)")
endif()
set(QUORBEL_PROTOCOL_DIR ${CMAKE_BINARY_DIR}/protocols)
file(MAKE_DIRECTORY ${QUORBEL_PROTOCOL_DIR})

function(quorbel_wayland_protocol xml target)
  get_filename_component(base ${xml} NAME_WE)
  set(out ${QUORBEL_PROTOCOL_DIR}/${base})
  add_custom_command(
    OUTPUT ${out}-client-protocol.h ${out}-server-protocol.h ${out}-protocol.c
    COMMAND ${QUORBEL_WAYLAND_SCANNER} client-header ${xml} ${out}-client-protocol.h
    COMMAND ${QUORBEL_WAYLAND_SCANNER} server-header ${xml} ${out}-server-protocol.h
    COMMAND ${QUORBEL_WAYLAND_SCANNER} private-code ${xml} ${out}-protocol.c
    DEPENDS ${xml}
    COMMENT "wayland-scanner ${base}")
  # Generated code is not ours to hold to -Wpedantic. It is C, and a precompiled header
  # shared from another target is C++ only.
  set_source_files_properties(${out}-protocol.c PROPERTIES COMPILE_OPTIONS -Wno-pedantic
    SKIP_PRECOMPILE_HEADERS ON)
  target_sources(${target} PRIVATE ${out}-protocol.c ${out}-client-protocol.h ${out}-server-protocol.h)
  target_include_directories(${target} PUBLIC ${QUORBEL_PROTOCOL_DIR})
endfunction()
