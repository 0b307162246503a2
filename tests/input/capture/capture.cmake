# X11 capture against a private Xvfb, with XTest input from another client.
quorbel_test_program(input_capture_x11 ${CMAKE_CURRENT_LIST_DIR}/x11_capture_main.cpp)
add_test(NAME input_capture_x11 COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:input_capture_x11>)
set_tests_properties(input_capture_x11 PROPERTIES LABELS integration TIMEOUT 180)

# Evdev capture on real devices: the host side boots the uinput VM, which runs the same
# program's guest tests.
quorbel_test_program(input_capture_evdev_vm ${CMAKE_CURRENT_LIST_DIR}/evdev_vm_main.cpp)
add_test(NAME input_capture_evdev_vm COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_capture_evdev_vm> --gtest_filter=EvdevVm.*)
set_tests_properties(input_capture_evdev_vm PROPERTIES LABELS integration TIMEOUT 400)
