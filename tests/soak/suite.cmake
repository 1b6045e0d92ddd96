# The soak test: smd-host as a child process against the simulator,
# thousands of rounds with every line fault. Natively 3,000 rounds at a
# 100 ms response timeout; under a sanitizer or the emulator every step is
# many times slower, so fewer rounds and a longer timeout, and the memory
# figures (the sanitizer's allocator, the emulator's own RSS) are not judged.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/e2e/record_model.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/e2e/scratch.cpp)
find_package(SQLite3 REQUIRED)
target_link_libraries(${name} PRIVATE q816sim SQLite::SQLite3)
add_dependencies(${name} smd-host q816_305c2)
string(REPLACE ";" " " q816_soak_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
target_compile_definitions(${name} PRIVATE SMD_HOST_PATH="$<TARGET_FILE:smd-host>"
  Q816_PLUGIN_PATH="$<TARGET_FILE:q816_305c2>" SMD_HOST_EMULATOR="${q816_soak_emulator}")
if(Q816_SANITIZE OR CMAKE_CROSSCOMPILING)
  if(Q816_SANITIZE)
    set(q816_soak_why "built with -fsanitize=${Q816_SANITIZE}")
  else()
    set(q816_soak_why "smd-host runs under ${q816_soak_emulator}, whose RSS this would be")
  endif()
  target_compile_definitions(${name} PRIVATE Q816_SOAK_MEMORY=0
                             Q816_SOAK_MEMORY_WHY="${q816_soak_why}")
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT Q816_SOAK_ROUNDS=300
                                                        Q816_SOAK_TIMEOUT_MS=400)
else()
  target_compile_definitions(${name} PRIVATE Q816_SOAK_MEMORY=1)
endif()
set_property(TEST ${name} APPEND PROPERTY LABELS soak)
