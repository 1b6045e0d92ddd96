target_link_libraries(${name} PRIVATE q816inspect)
target_compile_definitions(${name} PRIVATE Q816_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# The simulator's tests: its library in-process, its program as a child.
target_link_libraries(${name} PRIVATE q816sim)
add_dependencies(${name} q816-sim)
target_compile_definitions(${name} PRIVATE Q816_SIM_PATH="$<TARGET_FILE:q816-sim>")
string(REPLACE ";" " " q816_sim_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
target_compile_definitions(${name} PRIVATE Q816_SIM_EMULATOR="${q816_sim_emulator}")
# smd-host's handling of bad input: the program as a child, with the real
# plug-in and a library that is no plug-in.
add_dependencies(${name} smd-host q816_305c2)
target_compile_definitions(${name} PRIVATE SMD_HOST_PATH="$<TARGET_FILE:smd-host>"
  Q816_PLUGIN_PATH="$<TARGET_FILE:q816_305c2>" SMDHOST_LIBRARY_PATH="$<TARGET_FILE:smd_framework>")
target_link_libraries(${name} PRIVATE smd_host_core)
# A cross-built smd-host runs under the same emulator as the tests.
string(REPLACE ";" " " smd_host_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
target_compile_definitions(${name} PRIVATE SMD_HOST_EMULATOR="${smd_host_emulator}")
# The three programs' command lines, and the version they were built with.
add_dependencies(${name} q816-inspect)
target_compile_definitions(${name} PRIVATE Q816_INSPECT_PATH="$<TARGET_FILE:q816-inspect>"
  Q816_BUILD_VERSION="${PROJECT_VERSION}")
