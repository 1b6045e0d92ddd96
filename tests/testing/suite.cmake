# The SDK as a plug-in author gets it: this tree's dev and runtime components
# installed into a scratch root, the example out-of-tree plug-in built there
# with find_package(smdhost) and its GoogleTest suite on the test kit run
# (scripts/check_sdk.sh). Native, unsanitized builds: the example is built
# with the machine's own compiler and no sanitizer runtime.
if(NOT CMAKE_CROSSCOMPILING AND NOT Q816_SANITIZE)
  set(sdk_root ${CMAKE_CURRENT_BINARY_DIR}/sdk-root)
  add_test(NAME sdk_example
           COMMAND bash -c "rm -rf \"$0\" && for c in dev runtime; do DESTDIR=\"$0\" \"$1\" --install \"$2\" --prefix /usr --component $c >/dev/null || exit 1; done && bash \"$3\" \"$0\""
                   ${sdk_root} ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR}
                   ${PROJECT_SOURCE_DIR}/scripts/check_sdk.sh)
  set_tests_properties(sdk_example PROPERTIES TIMEOUT 600)
endif()
