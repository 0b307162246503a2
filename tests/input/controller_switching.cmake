# The controlling and the controlled device in network namespaces of their own: pairing
# through the peer resolver, switching by hotkey, reconnection and a changed key. The test
# makes its own namespaces, so it runs as it is.
quorbel_test_program(input_controller_switching_e2e ${CMAKE_CURRENT_LIST_DIR}/controller_switching_e2e.cpp)
add_test(NAME input_controller_switching_e2e COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_controller_switching_e2e>)
set_tests_properties(input_controller_switching_e2e PROPERTIES LABELS integration TIMEOUT 180)
