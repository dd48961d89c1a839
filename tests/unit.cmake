qx_add_test(core_test core_smoke_test.cpp LABELS unit)
