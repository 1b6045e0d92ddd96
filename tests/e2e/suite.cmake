# The end-to-end tests: the real q816_305c2.so through dlopen, the reference
# host's pieces and the simulator on a pseudo-terminal, in one process.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/line_rig.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/e2e/record_model.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/e2e/scratch.cpp)
target_link_libraries(${name} PRIVATE q816sim)
add_dependencies(${name} q816_305c2)
target_compile_definitions(${name} PRIVATE Q816_PLUGIN_PATH="$<TARGET_FILE:q816_305c2>")
