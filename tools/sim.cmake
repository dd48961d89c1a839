# qxserial-sim: the virtual camera on a pseudo-terminal (POSIX only).
if(NOT WIN32)
  add_executable(qxserial-sim
    ${CMAKE_CURRENT_SOURCE_DIR}/qxserial_sim.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/qxserial_sim_line.cpp
    $<TARGET_OBJECTS:qxsim>)
  target_include_directories(qxserial-sim PRIVATE ${CMAKE_SOURCE_DIR}/sim)
  target_link_libraries(qxserial-sim PRIVATE Threads::Threads)
  qx_warnings(qxserial-sim)
  install(TARGETS qxserial-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
