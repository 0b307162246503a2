# A short run of every simulator scenario; fails when a buffer's level grows without bound
# or the clean scenario's latency passes the 500 ms ceiling.
add_test(NAME jitter_sim_smoke COMMAND ${QUORBEL_RUN_TEST} $<TARGET_FILE:jitter_sim> --json --seconds 6 --check)
set_tests_properties(jitter_sim_smoke PROPERTIES LABELS unit TIMEOUT 300)
