# The export tests read the built framework library.
target_compile_definitions(${name} PRIVATE SMDHOST_LIBRARY_PATH="$<TARGET_FILE:smd_framework>")

# The framework's ABI against its committed baseline (host/framework/abi/),
# and the check's own test. abidiff reads the types from the library's
# debug information: builds with -g only; sanitized builds are left out (the
# ABI is the plain build's). Skipped, with a message, without abigail-tools.
if(NOT Q816_SANITIZE AND CMAKE_BUILD_TYPE MATCHES "^(Debug|RelWithDebInfo)$")
  add_test(NAME framework_abi
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_abi.sh $<TARGET_FILE:smd_framework>)
  add_test(NAME framework_abi_check
           COMMAND bash ${PROJECT_SOURCE_DIR}/tests/framework/abi_check_test.sh
                   $<TARGET_FILE:smd_framework>)
  set_tests_properties(framework_abi framework_abi_check PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 300)
endif()
