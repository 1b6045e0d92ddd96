# Files of the Debian packages besides the programs and libraries. The
# packages themselves are built by debhelper from debian/ (scripts/package.sh
# for amd64 and armhf); this file installs what debian/*.install picks up.
option(Q816_SYSTEM_FILES "Install /etc/smd-host, the service's configuration (for the packages)" OFF)

if(Q816_SYSTEM_FILES)
  # /etc is the system's, whatever the prefix: stage it with DESTDIR, never
  # with --prefix. The unit is installed by dh_installsystemd from
  # packaging/smd-host.service, README.Debian by dh_installdocs (both linked
  # from debian/).
  configure_file(packaging/site.json.in ${CMAKE_CURRENT_BINARY_DIR}/packaging/site.json @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/site.json DESTINATION /etc/smd-host
          COMPONENT runtime)
  install(FILES examples/ini/q816_305c2.ini DESTINATION /etc/smd-host/ini COMPONENT runtime)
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
