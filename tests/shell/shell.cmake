# The window layer end to end, under Xvfb with a private session bus, a fake tray host and
# the PulseAudio fixture: the test-only quorbel_automation (the program opened to
# WebDriver) and the shipped quorbel.
quorbel_test_program(quorbel_automation ${CMAKE_CURRENT_LIST_DIR}/automation_main.cpp NO_MAIN ASSETS quorbel_ui_assets)
# The same with the window layer's test page, whose marks the window test reads.
quorbel_test_program(quorbel_automation_fixture ${CMAKE_CURRENT_LIST_DIR}/automation_main.cpp NO_MAIN ASSETS quorbel_fixture_assets)

foreach(topic window desktop)
  if(topic STREQUAL "window")
    set(automation quorbel_automation_fixture)
    set(assets quorbel_fixture_assets)
    set(ui_dir ${QUORBEL_FIXTURE_UI_DIR})
  else()
    set(automation quorbel_automation)
    set(assets quorbel_ui_assets)
    set(ui_dir ${QUORBEL_UI_DIR})
  endif()
  quorbel_test_program(shell_${topic}_e2e ${CMAKE_CURRENT_LIST_DIR}/${topic}_e2e.cpp ASSETS ${assets})
  target_compile_definitions(shell_${topic}_e2e PRIVATE
    QUORBEL_BIN="$<TARGET_FILE:quorbel>"
    QUORBEL_AUTOMATION_BIN="$<TARGET_FILE:${automation}>"
    QUORBEL_FAKE_TRAY_HOST="${CMAKE_CURRENT_LIST_DIR}/fake_tray_host.py"
    QUORBEL_UI_DIR="${ui_dir}")
  add_dependencies(shell_${topic}_e2e quorbel ${automation})
  add_test(NAME shell_${topic}_e2e COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:shell_${topic}_e2e>)
  set_tests_properties(shell_${topic}_e2e PROPERTIES LABELS integration TIMEOUT 600)
endforeach()
