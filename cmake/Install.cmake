# What `cmake --install` puts in place (LIBDIR: GNUInstallDirs makes it
# lib/<multiarch> for a native build with the prefix /usr, else lib; a cross
# build for a Debian system sets CMAKE_INSTALL_LIBDIR, as scripts/package.sh
# does for armhf):
#   runtime component
#     LIBDIR/libsmdframework.so.1*          the host framework library
#     LIBDIR/smd/plugins/q816_305c2.so      the plug-in
#     bin/smd-host, q816-sim, q816-inspect  the tools (their own install rules)
#     share/q816/examples/                  site configurations, rule file, scenarios
#     share/man/man1/*.1.gz                 (cmake/Packaging.cmake)
#   dev component
#     LIBDIR/libsmdframework.so             the link-time name
#     include/smdhost/framework/*.h         the framework's headers
#     include/smdhost/testing/*.h, LIBDIR/libsmdtesting.a   the plug-in test kit
#     LIBDIR/cmake/smdhost/                 find_package(smdhost) -> smd::framework, smd::testing
#     LIBDIR/pkgconfig/smdhost.pc           pkg-config smdhost
#     share/q816/examples/out_of_tree_plugin/
include(CMakePackageConfigHelpers)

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
install(FILES examples/out_of_tree_plugin/CMakeLists.txt
              examples/out_of_tree_plugin/echo_device.cpp
              examples/out_of_tree_plugin/try_plugin.cpp
        DESTINATION ${Q816_EXAMPLES_DIR}/out_of_tree_plugin COMPONENT dev)
