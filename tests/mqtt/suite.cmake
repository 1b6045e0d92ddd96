# The MQTT tests: settings, outbox and messages in-process; smd-host as a
# child against a mosquitto broker of the tests' own, read back with a
# libmosquitto client.
target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/broker.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/subscriber.cpp
                               ${CMAKE_CURRENT_SOURCE_DIR}/mqtt/host_process.cpp)
target_include_directories(${name} PRIVATE ${MOSQUITTO_INCLUDE_DIR})
target_link_libraries(${name} PRIVATE smd_runtime ${MOSQUITTO_LIBRARY})
add_dependencies(${name} smd-host q816_305c2)
target_compile_definitions(${name} PRIVATE SMD_HOST_PATH="$<TARGET_FILE:smd-host>"
  Q816_PLUGIN_PATH="$<TARGET_FILE:q816_305c2>" Q816_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
string(REPLACE ";" " " smd_host_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
target_compile_definitions(${name} PRIVATE SMD_HOST_EMULATOR="${smd_host_emulator}")
set_tests_properties(${name} PROPERTIES LABELS mqtt)
