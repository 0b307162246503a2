# Captured X11 input forwarded from one namespaced device to another: capture on one, the
# controller and the receiver between them, so it tests the input layer. The test makes
# its own namespaces, so it runs as it is.
quorbel_test_program(input_capture_forwarding ${CMAKE_CURRENT_LIST_DIR}/capture_forwarding_netns.cpp)
add_test(NAME input_capture_forwarding COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_capture_forwarding>)
set_tests_properties(input_capture_forwarding PROPERTIES LABELS integration TIMEOUT 180)
