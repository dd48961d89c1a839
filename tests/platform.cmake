# The platform layer's own hooks, on every system (the cross build runs the
# program under Wine).
qx_add_test(sleep_hook_test sleep_hook_test.cpp LABELS unit TIMEOUT 60)
