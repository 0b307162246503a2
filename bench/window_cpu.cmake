# What the open window costs with a stream running, shown and closed to the tray, under
# Xvfb. Not a Google Benchmark program: prints one JSON line.
add_executable(window_cpu ${CMAKE_CURRENT_LIST_DIR}/window_cpu.cpp)
target_link_libraries(window_cpu PRIVATE quorbel_test_support quorbel_shell quorbel_ui_assets)
target_compile_definitions(window_cpu PRIVATE
  QUORBEL_AUTOMATION_BIN="$<TARGET_FILE:quorbel_automation>"
  QUORBEL_FAKE_TRAY_HOST="${PROJECT_SOURCE_DIR}/tests/shell/fake_tray_host.py")
add_dependencies(window_cpu quorbel_automation)
