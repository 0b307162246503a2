# The audio wire format against an independent peer written in Python
# (tests/audio/peer/audio_peer.py): known answers, then real handshakes, sender
# information and datagrams in both directions over loopback.
add_executable(audio_wire_interop ${CMAKE_CURRENT_LIST_DIR}/wire_interop.cpp)
target_link_libraries(audio_wire_interop PRIVATE quorbel_test_support GTest::gtest_main)
add_test(NAME audio_wire_interop COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:audio_wire_interop>)
set_tests_properties(audio_wire_interop PROPERTIES LABELS integration TIMEOUT 300)
