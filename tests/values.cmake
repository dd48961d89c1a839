# Typed values, the port probe, raw transactions and the baud-rate switch,
# all through the exported functions on scripted ports.
qx_add_test(values_test
  typed_value_test.cpp
  probe_test.cpp
  raw_test.cpp
  baud_test.cpp
  LABELS values
  TIMEOUT 300)
