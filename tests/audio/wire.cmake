# The audio wire format against an independent peer written in Python
# (tests/audio/peer/audio_peer.py): known answers, then real handshakes, sender
# information and datagrams in both directions over loopback.
quorbel_test_program(audio_wire_e2e ${CMAKE_CURRENT_LIST_DIR}/wire_e2e.cpp)
add_test(NAME audio_wire_e2e COMMAND ${QUORBEL_IN_NETNS} $<TARGET_FILE:audio_wire_e2e>)
set_tests_properties(audio_wire_e2e PROPERTIES LABELS integration TIMEOUT 300)
