# The emulation benchmark starts its own Xvfb with the test fixture.
target_link_libraries(emulation_bench PRIVATE quorbel_test_support)
