# Figures of the window layer: the embedded UI table's sizes and decode time, the time
# from launching the program to the page's first answered command and to its first drawn
# canvas node (median of 5 under Xvfb), and the page-side round trip of a command. Not a
# Google Benchmark program: prints one JSON line.
add_executable(shell_figures ${CMAKE_CURRENT_LIST_DIR}/shell_figures.cpp)
target_link_libraries(shell_figures PRIVATE quorbel_test_support quorbel_shell quorbel_ui_assets)
target_compile_definitions(shell_figures PRIVATE
  QUORBEL_AUTOMATION_BIN="$<TARGET_FILE:quorbel_automation>"
  QUORBEL_FAKE_TRAY_HOST="${PROJECT_SOURCE_DIR}/tests/shell/fake_tray_host.py")
add_dependencies(shell_figures quorbel_automation)
