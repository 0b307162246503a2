# X11 capture against a private Xvfb, with XTest input from another client.
add_executable(input_capture_x11 ${CMAKE_CURRENT_LIST_DIR}/x11_capture_main.cpp)
target_link_libraries(input_capture_x11 PRIVATE quorbel_test_support GTest::gtest_main)
add_test(NAME input_capture_x11 COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:input_capture_x11>)
set_tests_properties(input_capture_x11 PROPERTIES LABELS integration TIMEOUT 180)
