# Key reads per second on in-process "sim:" cameras with 8 and with 256
# handles open: a call's cost against the number of handles.
add_executable(qxserial_handles_bench ${CMAKE_CURRENT_LIST_DIR}/handles_bench.cpp)
# Through the shared library, as an application uses it.
target_link_libraries(qxserial_handles_bench PRIVATE QxSerialCtrl Threads::Threads)
qx_warnings(qxserial_handles_bench)
