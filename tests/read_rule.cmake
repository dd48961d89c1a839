# The read rule the transports share, against scripted lines on a clock of
# the test's own (portable: it also runs under Wine).
qx_add_test(read_rule_test read_rule_test.cpp LABELS port TIMEOUT 60)
target_include_directories(read_rule_test PRIVATE ${PROJECT_SOURCE_DIR}/port/src)
