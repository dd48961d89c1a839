# The fault table: every port operation and every allocation failing in turn
# under each exported function, on scripted ports.
qx_add_test(fault_table_test fault_table_test.cpp LABELS unit TIMEOUT 300)
