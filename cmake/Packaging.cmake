# Debian packages: `cpack -G DEB` in a tree configured with
# -DCMAKE_INSTALL_PREFIX=/usr -DQ816_SYSTEM_FILES=ON (scripts/package.sh does
# both, for amd64 and armhf) makes
#   q816-305c2      runtime: library, plug-in, tools, examples, man pages,
#                   systemd unit, /etc/smd-host
#   q816-305c2-dev  dev: headers, CMake package, pkg-config file
option(Q816_SYSTEM_FILES "Install the systemd unit and /etc/smd-host (for the packages)" OFF)

if(Q816_SYSTEM_FILES)
  # /etc and the unit's place are the system's, whatever the prefix: stage
  # them with DESTDIR, never with --prefix.
  configure_file(packaging/site.json.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/site.json @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/site.json DESTINATION /etc/smd-host
          COMPONENT runtime)
  install(FILES examples/ini/q816_305c2.ini DESTINATION /etc/smd-host/ini COMPONENT runtime)
  install(FILES packaging/smd-host.service DESTINATION /usr/lib/systemd/system
          COMPONENT runtime)
  install(FILES packaging/README.Debian DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/q816-305c2
          COMPONENT runtime)
endif()

# Man pages, compressed as Debian keeps them (-n: no name or time stamp in the
# .gz, so the package is the same from one build to the next).
find_program(Q816_GZIP gzip REQUIRED)
# Each page goes to the section its name ends in.
set(Q816_MAN_PAGES "")
foreach(page smd-host.1 q816-sim.1 q816-inspect.1 smd-host-site.json.5)
  string(REGEX REPLACE ".*[.]" "" section ${page})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/man/${page}
            ${CMAKE_CURRENT_BINARY_DIR}/man/${page}
    COMMAND ${Q816_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/man/${page}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/man/${page} VERBATIM)
  list(APPEND Q816_MAN_PAGES ${out})
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
endforeach()
add_custom_target(q816_man_pages ALL DEPENDS ${Q816_MAN_PAGES})

# Every option of a tool's --help is in its man page, and the man page has
# none the tool lacks.
if(Q816_BUILD_TESTS AND Q816_BUILD_TOOLS AND NOT CMAKE_CROSSCOMPILING
   AND TARGET smd-host AND TARGET q816-sim AND TARGET q816-inspect)
  add_test(NAME man_pages
           COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check_man_pages.sh
                   ${PROJECT_SOURCE_DIR}/packaging/man $<TARGET_FILE:smd-host>
                   $<TARGET_FILE:q816-sim> $<TARGET_FILE:q816-inspect>)
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$")
  set(Q816_DEB_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(Q816_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(Q816_DEB_ARCH arm64)
else()
  set(Q816_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME q816-305c2)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Site monitoring team <site-monitoring@example.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${Q816_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

# Each package's description starts with its own summary line. CPack puts
# CPACK_PACKAGE_DESCRIPTION_SUMMARY in front of it unless that is CPack's
# default text, "<project> built using CMake".
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CMAKE_PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_VENDOR "Site monitoring team")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Q816-305C2 controller plug-in, smd-host, q816-sim and q816-inspect
The device plug-in for the Q816-305C2 power-supply and site controller on a
serial line, the reference host smd-host (with a systemd unit and its site
configuration in /etc/smd-host), the controller simulator q816-sim, and
q816-inspect, the record decoder and rule-file checker.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME q816-305c2)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION misc)
# Only libc6, libstdc++6, libgcc-s1, libjsoncpp25 and libsqlite3-0 are
# needed; dpkg-shlibdeps gives their versions (for armhf from the armhf
# libraries installed through multiarch).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR}/host/framework)
if(Q816_SYSTEM_FILES)
  set(Q816_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/conffiles)
  foreach(script postinst prerm postrm)
    list(APPEND Q816_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/${script})
  endforeach()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${Q816_CONTROL_EXTRA}")
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

set(CPACK_COMPONENT_DEV_DESCRIPTION
    "smd-host framework: headers, CMake package and pkg-config file
Device plug-ins for smd-host build against the host framework:
find_package(smdhost) gives the target smd::host, pkg-config smdhost the
flags. An example plug-in is in /usr/share/q816/examples/out_of_tree_plugin.")
set(CPACK_DEBIAN_DEV_PACKAGE_NAME q816-305c2-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
# What the headers include and the CMake package finds.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libjsoncpp-dev, libboost-dev (>= 1.74)")

set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
include(CPack)
