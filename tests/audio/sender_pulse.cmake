# The audio sender end to end: a private sound server as the capture side and the
# independent Python peer (tests/audio/peer/sender_peer.py) as the receiving device.
quorbel_test_program(audio_sender_pulse_e2e ${CMAKE_CURRENT_LIST_DIR}/sender_pulse_e2e.cpp)
add_test(NAME audio_sender_pulse_e2e COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:audio_sender_pulse_e2e>)
# Its tone checks read what a real capture stream took in; beside browser tests on a busy
# machine the capture starves and the levels drop, so it runs alone.
set_tests_properties(audio_sender_pulse_e2e PROPERTIES LABELS integration TIMEOUT 600 RUN_SERIAL TRUE)
