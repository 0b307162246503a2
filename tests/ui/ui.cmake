# The web UI's tests: vitest units, browser tests against the build with a fake backend,
# and the samples of the backend's records that the fake backend answers with.
quorbel_test_program(ui_records ${CMAKE_CURRENT_LIST_DIR}/ui_records.cpp NO_MAIN)

set(QUORBEL_UI_RECORDS ${CMAKE_BINARY_DIR}/ui/records.json)
add_custom_command(
  OUTPUT ${QUORBEL_UI_RECORDS}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/ui
  COMMAND ui_records > ${QUORBEL_UI_RECORDS}
  DEPENDS ui_records
  COMMENT "Samples of the records the web UI reads")
add_custom_target(ui_records_json ALL DEPENDS ${QUORBEL_UI_RECORDS})

set(ui_env
  QUORBEL_UI_DIST=${QUORBEL_UI_DIST}
  QUORBEL_UI_RECORDS=${QUORBEL_UI_RECORDS})

add_test(NAME ui_unit
  COMMAND ${QUORBEL_NODE} node_modules/vitest/vitest.mjs run --reporter=dot
  WORKING_DIRECTORY ${QUORBEL_UI_SOURCE})
set_tests_properties(ui_unit PROPERTIES LABELS "unit;ui" TIMEOUT 600 ENVIRONMENT "${ui_env}")

# One CTest test per browser test file; each skips (exit code 77) when Chromium is missing.
file(GLOB ui_browser_tests CONFIGURE_DEPENDS ${QUORBEL_UI_SOURCE}/tests/*.test.mjs)
foreach(file IN LISTS ui_browser_tests)
  get_filename_component(stem ${file} NAME_WE)
  add_test(NAME ui_browser_${stem}
    COMMAND ${QUORBEL_NODE} tests/support/run-browser.mjs ${file}
    WORKING_DIRECTORY ${QUORBEL_UI_SOURCE})
  # A browser is several busy processes: each test counts as three of ctest's slots, so a
  # parallel run does not starve the real-time audio and timing tests beside it.
  set_tests_properties(ui_browser_${stem} PROPERTIES PROCESSORS 3
    LABELS ui TIMEOUT 600 ENVIRONMENT "${ui_env}" SKIP_RETURN_CODE 77)
endforeach()

# The UI in the real window (needs the window layer's automation program and rig); with
# HEADLESS the test also drives the windowless program as a second device.
function(quorbel_ui_window_test name source)
  cmake_parse_arguments(arg "HEADLESS" "" "" ${ARGN})
  if(NOT TARGET quorbel_automation OR (arg_HEADLESS AND NOT TARGET quorbel_headless))
    return()
  endif()
  quorbel_test_program(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${source} ASSETS quorbel_ui_assets)
  target_compile_definitions(${name} PRIVATE
    QUORBEL_AUTOMATION_BIN="$<TARGET_FILE:quorbel_automation>"
    QUORBEL_FAKE_TRAY_HOST="${PROJECT_SOURCE_DIR}/tests/shell/fake_tray_host.py")
  add_dependencies(${name} quorbel_automation)
  if(arg_HEADLESS)
    target_compile_definitions(${name} PRIVATE QUORBEL_HEADLESS="$<TARGET_FILE:quorbel_headless>")
    add_dependencies(${name} quorbel_headless)
  endif()
  add_test(NAME ${name} COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT 600 PROCESSORS 2)
endfunction()

quorbel_ui_window_test(ui_e2e_startup startup_e2e.cpp)
# Streams between the real window and the headless program on a second device.
quorbel_ui_window_test(ui_e2e_streams streams_e2e.cpp HEADLESS)
# Pairing through the UI between the real window (A) and the windowless program (B), each in
# a network namespace of its own; B records its injection.
quorbel_ui_window_test(ui_e2e_pairing pairing_e2e.cpp HEADLESS)
