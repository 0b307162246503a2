# Two devices in network namespaces of their own open an input link across a bridge.
add_executable(input_link_netns ${CMAKE_CURRENT_LIST_DIR}/link_netns_main.cpp)
target_link_libraries(input_link_netns PRIVATE quorbel_test_support GTest::gtest_main)
# The test makes its own namespaces, so it runs as it is.
add_test(NAME input_link_netns COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_link_netns>)
set_tests_properties(input_link_netns PROPERTIES LABELS integration TIMEOUT 120)
