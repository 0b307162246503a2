# The capture benchmark runs a private Xvfb and fake event devices from the test support.
target_link_libraries(capture_bench PRIVATE quorbel_test_support)
