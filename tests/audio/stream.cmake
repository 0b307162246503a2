# Two devices end to end: each in a network namespace of its own on one bridge, device A
# a C++ sender capturing a private sound server's null sink, device B the receiver hub
# playing into another; the played signal is checked where it comes out.
quorbel_test_program(audio_stream_e2e ${CMAKE_CURRENT_LIST_DIR}/stream_e2e.cpp)
add_test(NAME audio_stream_e2e COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:audio_stream_e2e>)
# It runs alone: its check for gaps in 20 s of sound must not compete with other tests
# for the CPU (no client of the sound server here runs with real-time priority).
set_tests_properties(audio_stream_e2e PROPERTIES LABELS integration TIMEOUT 600 RUN_SERIAL TRUE)
