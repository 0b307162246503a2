# The privileged input-device set-up with fake pkexec, modprobe and udevadm, run by the
# real script inside a private mount namespace whose /etc is an overlay: the real paths
# are written, the machine's own /etc is never touched.
quorbel_test_program(input_setup_install ${CMAKE_CURRENT_LIST_DIR}/setup_install_main.cpp)
add_test(NAME input_setup_install
  COMMAND unshare --mount --propagation private ${QUORBEL_RUN_TEST} $<TARGET_FILE:input_setup_install>)
set_tests_properties(input_setup_install PROPERTIES LABELS integration TIMEOUT 120)
