# The controlled side injecting into headless sway through the program's own path choice
# (no portal on a private bus, so the compositor's virtual devices), seen by wev.
quorbel_test_program(input_injection_wlroots ${CMAKE_CURRENT_LIST_DIR}/injection_wlroots_main.cpp)
add_test(NAME input_injection_wlroots COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:input_injection_wlroots>)
set_tests_properties(input_injection_wlroots PROPERTIES LABELS integration TIMEOUT 300)
