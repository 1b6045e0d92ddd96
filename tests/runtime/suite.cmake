# The history store's tests read the database back with SQLite's own API.
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE SQLite::SQLite3)
# The plug-in loader's tests load the real plug-in and a library that is none.
add_dependencies(${name} q816_305c2)
target_compile_definitions(${name} PRIVATE Q816_PLUGIN_PATH="$<TARGET_FILE:q816_305c2>"
  SMDHOST_LIBRARY_PATH="$<TARGET_FILE:smd_framework>")
