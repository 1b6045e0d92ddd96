# The history store's tests read the database back with SQLite's own API.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE SQLite::SQLite3)
# The plug-in loader's tests load the real plug-in and a library that is none.
add_dependencies(${name} q816_305c2)
target_compile_definitions(${name} PRIVATE Q816_PLUGIN_PATH="$<TARGET_FILE:q816_305c2>"
  SMDHOST_LIBRARY_PATH="$<TARGET_FILE:smd_framework>")

# A plug-in linked against a framework library of major 2, in a folder of
# its own so that nothing else finds that library.
add_library(other_major_framework SHARED ${CMAKE_CURRENT_SOURCE_DIR}/runtime/fixtures/other_major_framework.cpp)
set_target_properties(other_major_framework PROPERTIES
  OUTPUT_NAME smdframework VERSION 2.0.0 SOVERSION 2
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/other_major)
add_library(other_major_plugin MODULE ${CMAKE_CURRENT_SOURCE_DIR}/runtime/fixtures/other_major_plugin.cpp)
target_include_directories(other_major_plugin PRIVATE ${PROJECT_SOURCE_DIR}/host/framework/include)
target_link_libraries(other_major_plugin PRIVATE other_major_framework)
set_target_properties(other_major_plugin PROPERTIES PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/other_major)
add_dependencies(${name} other_major_plugin)
target_compile_definitions(${name} PRIVATE
  OTHER_MAJOR_PLUGIN_PATH="$<TARGET_FILE:other_major_plugin>")
