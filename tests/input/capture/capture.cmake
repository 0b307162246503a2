# X11 capture against a private Xvfb, with XTest input from another client.
add_executable(input_capture_x11 ${CMAKE_CURRENT_LIST_DIR}/x11_capture_main.cpp)
target_link_libraries(input_capture_x11 PRIVATE quorbel_test_support GTest::gtest_main)
add_test(NAME input_capture_x11 COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:input_capture_x11>)
set_tests_properties(input_capture_x11 PROPERTIES LABELS integration TIMEOUT 180)

# Evdev capture on real devices: the host side boots the uinput VM, which runs the same
# program's guest tests.
add_executable(input_capture_evdev_vm ${CMAKE_CURRENT_LIST_DIR}/evdev_vm_main.cpp)
target_link_libraries(input_capture_evdev_vm PRIVATE quorbel_test_support GTest::gtest_main)
add_test(NAME input_capture_evdev_vm COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_capture_evdev_vm> --gtest_filter=EvdevVm.*)
set_tests_properties(input_capture_evdev_vm PROPERTIES LABELS integration TIMEOUT 400)

# Captured X11 input forwarded from one namespaced device to another. The test makes its
# own namespaces, so it runs as it is.
add_executable(input_capture_forwarding ${CMAKE_CURRENT_LIST_DIR}/forwarding_netns.cpp)
target_link_libraries(input_capture_forwarding PRIVATE quorbel_test_support GTest::gtest_main)
add_test(NAME input_capture_forwarding COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_capture_forwarding>)
set_tests_properties(input_capture_forwarding PROPERTIES LABELS integration TIMEOUT 180)
