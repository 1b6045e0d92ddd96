# plugin_tests opens the real q816_305c2.so, as the host does, so the module
# must be built first and its path is compiled in.
add_dependencies(${name} q816_305c2)
target_compile_definitions(${name} PRIVATE Q816_PLUGIN_PATH="$<TARGET_FILE:q816_305c2>")
target_link_libraries(${name} PRIVATE ${CMAKE_DL_LIBS})
if(Q816_SANITIZE)
  target_compile_definitions(${name} PRIVATE Q816_SANITIZED_BUILD)
endif()
