# Two devices in network namespaces of their own, each a whole input service on its own
# Xvfb, A controlling B over the input link; xclip as the user on both displays. The test
# makes its own namespaces, so it runs as it is.
quorbel_test_program(clipboard_x11_e2e ${CMAKE_CURRENT_LIST_DIR}/x11_e2e.cpp)
add_test(NAME clipboard_x11_e2e COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:clipboard_x11_e2e>)
set_tests_properties(clipboard_x11_e2e PROPERTIES LABELS integration TIMEOUT 300)

# The same with A on headless sway (wl-copy, wl-paste) and B on Xvfb.
quorbel_test_program(clipboard_wayland_e2e ${CMAKE_CURRENT_LIST_DIR}/wayland_e2e.cpp)
add_test(NAME clipboard_wayland_e2e COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:clipboard_wayland_e2e>)
set_tests_properties(clipboard_wayland_e2e PROPERTIES LABELS integration TIMEOUT 300)
