# Two clipboard services on two private X servers, linked to each other, xclip as the user.
add_executable(clipboard_x11_e2e ${CMAKE_CURRENT_LIST_DIR}/x11_e2e.cpp)
target_link_libraries(clipboard_x11_e2e PRIVATE quorbel_test_support GTest::gtest_main)
add_test(NAME clipboard_x11_e2e COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:clipboard_x11_e2e>)
# Its timings (an owner that stalls, copy-to-paste figures) are read on a quiet machine.
set_tests_properties(clipboard_x11_e2e PROPERTIES LABELS integration TIMEOUT 300 RUN_SERIAL TRUE)

# The same with one side on headless sway (wl-copy, wl-paste) and the other on Xvfb.
add_executable(clipboard_wayland_e2e ${CMAKE_CURRENT_LIST_DIR}/wayland_e2e.cpp)
target_link_libraries(clipboard_wayland_e2e PRIVATE quorbel_test_support GTest::gtest_main)
add_test(NAME clipboard_wayland_e2e COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:clipboard_wayland_e2e>)
set_tests_properties(clipboard_wayland_e2e PROPERTIES LABELS integration TIMEOUT 300)
