# What `cmake --install` puts in place, by component (LIBDIR: GNUInstallDirs
# makes it lib/<multiarch> for a native build with the prefix /usr, else lib;
# a cross build for a Debian system sets CMAKE_INSTALL_LIBDIR, as
# scripts/package.sh does for armhf). `cmake --install DIR --component NAME`
# installs one of them; the Debian packages pick the same files by path.
#   runtime   what a unit runs
#     LIBDIR/libsmdframework.so.1*          the framework library (its own
#                                           Debian package, libsmdframework1;
#                                           kept in this component so that a
#                                           runtime install runs on its own)
#     LIBDIR/smd/plugins/q816_305c2.so      the plug-in
#     bin/smd-host, q816-sim, q816-inspect  the tools (their own install rules)
#     share/q816/examples/                  site configurations, rule file, scenarios
#     share/man/man1/*.1.gz                 (cmake/Packaging.cmake)
#   dev       the SDK for plug-ins of one's own (the runtime library smd_runtime
#             is no part of it: it is linked into the tools)
#     LIBDIR/libsmdframework.so             the link-time name
#     include/smdhost/framework/*.h         the framework's headers
#     include/smdhost/testing/*.h, LIBDIR/libsmdtesting.a   the plug-in test kit
#     LIBDIR/cmake/smdhost/                 find_package(smdhost [COMPONENTS framework testing])
#                                           -> smd::framework, smd::testing
#     LIBDIR/pkgconfig/smdhost.pc           pkg-config smdhost (the framework)
#     LIBDIR/pkgconfig/smdhost-testing.pc   pkg-config smdhost-testing (the kit)
#     share/q816/examples/out_of_tree_plugin/   a plug-in with its own tests
#                                           (scripts/check_sdk.sh builds it)
include(CMakePackageConfigHelpers)

# find_package(smdhost 1) and the .pc files give the project's version; the
# library's ABI major (its SONAME) must be its major, or a request for one
# major would take a library of another.
get_target_property(Q816_FRAMEWORK_SOVERSION smd_framework SOVERSION)
if(NOT Q816_FRAMEWORK_SOVERSION STREQUAL PROJECT_VERSION_MAJOR)
  message(FATAL_ERROR "libsmdframework.so.${Q816_FRAMEWORK_SOVERSION} (kAbiMajor in "
          "smdhost/framework/version.h) in a project of version ${PROJECT_VERSION}: "
          "the two majors must be the same")
endif()

set(Q816_PLUGIN_DIR ${CMAKE_INSTALL_LIBDIR}/smd/plugins)
set(Q816_PLUGIN_FULL_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/smd/plugins)
set(Q816_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/smdhost)
set(Q816_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/q816/examples)

# Outside the tree the libraries are smd::framework and smd::testing, as inside.
set_target_properties(smd_framework PROPERTIES EXPORT_NAME framework)
set_target_properties(smd_testing PROPERTIES EXPORT_NAME testing)
install(TARGETS smd_framework EXPORT smdhostTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS smd_testing EXPORT smdhostTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY host/framework/include/smdhost host/testing/include/smdhost
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)
install(EXPORT smdhostTargets NAMESPACE smd:: DESTINATION ${Q816_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/smdhostConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/smdhostConfig.cmake INSTALL_DESTINATION ${Q816_CMAKE_DIR}
  PATH_VARS Q816_PLUGIN_DIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/smdhostConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/smdhostConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/smdhostConfigVersion.cmake
        DESTINATION ${Q816_CMAKE_DIR} COMPONENT dev)

# The .pc file finds its prefix from where it lies, so a staged install
# (DESTDIR, --prefix) reads as well as the one in /usr.
file(RELATIVE_PATH Q816_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" Q816_PC_TO_PREFIX "${Q816_PC_TO_PREFIX}")
configure_file(cmake/smdhost.pc.in ${CMAKE_CURRENT_BINARY_DIR}/smdhost.pc @ONLY)
configure_file(cmake/smdhost-testing.pc.in ${CMAKE_CURRENT_BINARY_DIR}/smdhost-testing.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/smdhost.pc ${CMAKE_CURRENT_BINARY_DIR}/smdhost-testing.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(TARGETS q816_305c2 LIBRARY DESTINATION ${Q816_PLUGIN_DIR} COMPONENT runtime)

# The example site configurations name the plug-in of a build tree; the
# installed copies name the installed one, relative to their folder (as
# smd-host reads it), so they work wherever the tree is installed or staged.
file(RELATIVE_PATH Q816_EXAMPLES_TO_PLUGIN /${Q816_EXAMPLES_DIR} /${Q816_PLUGIN_DIR}/q816_305c2.so)
foreach(site site-mode1 site-mode5)
  file(READ examples/${site}.json Q816_SITE_JSON)
  string(REGEX REPLACE "\"plugins\" *: *\\[[^]]*\\]"
         "\"plugins\": [\"${Q816_EXAMPLES_TO_PLUGIN}\"]" Q816_SITE_JSON "${Q816_SITE_JSON}")
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/examples/${site}.json
       CONTENT "${Q816_SITE_JSON}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${PROJECT_SOURCE_DIR}/examples/${site}.json)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/examples/${site}.json
          DESTINATION ${Q816_EXAMPLES_DIR} COMPONENT runtime)
endforeach()
foreach(folder ini scenarios)
  if(EXISTS ${PROJECT_SOURCE_DIR}/examples/${folder})
    install(DIRECTORY examples/${folder} DESTINATION ${Q816_EXAMPLES_DIR} COMPONENT runtime)
  endif()
endforeach()
install(DIRECTORY examples/out_of_tree_plugin DESTINATION ${Q816_EXAMPLES_DIR} COMPONENT dev
        FILES_MATCHING PATTERN "*.cpp" PATTERN "*.h" PATTERN "*.map" PATTERN "CMakeLists.txt"
        PATTERN "build*" EXCLUDE)
