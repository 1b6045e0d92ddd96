target_link_libraries(${name} PRIVATE q816inspect)
target_compile_definitions(${name} PRIVATE Q816_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
