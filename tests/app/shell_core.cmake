# The whole application without a window: a test-only program whose UI thread reads
# requests on standard input, and a two-device test that drives two of them, each in its
# own network namespace with its own sound server and configuration directory.
quorbel_test_program(quorbel_headless ${CMAKE_CURRENT_LIST_DIR}/headless_shell.cpp NO_MAIN)

quorbel_test_program(shell_core_e2e ${CMAKE_CURRENT_LIST_DIR}/shell_core_e2e.cpp)
target_compile_definitions(shell_core_e2e PRIVATE QUORBEL_HEADLESS="$<TARGET_FILE:quorbel_headless>")
add_dependencies(shell_core_e2e quorbel_headless)
add_test(NAME shell_core_e2e COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:shell_core_e2e>)
set_tests_properties(shell_core_e2e PROPERTIES LABELS integration TIMEOUT 300)
