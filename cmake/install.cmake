# Install like a Debian tool, in two parts: the tool (bin/cantest, its man
# page and the README; the developer pages in docs/ stay in the tree) and the
# plot (bin/cantest-plot and its page), each with its copyright file and Debian changelog; and the two DEB
# packages of them, cantest and cantest-plot, from one cpack -G DEB run
# (prefix /usr).
include(GNUInstallDirs)

set(CANTEST_PLOT_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/cantest-plot)

install(TARGETS cantest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
# A stripped install also loses the compilers' .comment notes, as Debian's
# dh_strip drops them.
if(CMAKE_OBJCOPY)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/cantest\")
    endif()" COMPONENT tool)
endif()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/cantest-plot DESTINATION ${CMAKE_INSTALL_BINDIR}
  COMPONENT plot)

# Man pages, the README and the changelog go compressed, as Debian keeps them;
# -n leaves name and time out, so the same text gives the same file.
set(CANTEST_PACKED_DIR ${PROJECT_BINARY_DIR}/packed)
function(cantest_gzip source packed_name out)
  set(packed ${CANTEST_PACKED_DIR}/${packed_name})
  add_custom_command(OUTPUT ${packed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CANTEST_PACKED_DIR}
    COMMAND sh -c "gzip -9nc '${source}' > '${packed}'"
    DEPENDS ${source} VERBATIM)
  set(${out} ${packed} PARENT_SCOPE)
endfunction()

cantest_gzip(${PROJECT_SOURCE_DIR}/man/cantest.1 cantest.1.gz tool_page)
cantest_gzip(${PROJECT_SOURCE_DIR}/man/cantest-plot.1 cantest-plot.1.gz plot_page)
cantest_gzip(${PROJECT_SOURCE_DIR}/README.md README.md.gz readme)
cantest_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog changelog.Debian.gz changelog)
add_custom_target(packed_docs ALL DEPENDS ${tool_page} ${plot_page} ${readme} ${changelog})

install(FILES ${tool_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
install(FILES ${plot_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT plot)
install(FILES ${readme} ${changelog} ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
install(FILES ${changelog} ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${CANTEST_PLOT_DOCDIR} COMPONENT plot)
# What lintian is told to let pass, with why, in the file itself.
foreach(component_package tool:cantest plot:cantest-plot)
  string(REPLACE ":" ";" pair ${component_package})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
    COMPONENT ${component})
endforeach()

# The Maintainer field: CANTEST_MAINTAINER, else from the environment
# (cmake/maintainer.cmake).
include(${PROJECT_SOURCE_DIR}/cmake/maintainer.cmake)
set(CANTEST_MAINTAINER "" CACHE STRING
  "Maintainer field of the DEB packages (empty: from DEBFULLNAME and DEBEMAIL)")
if(CANTEST_MAINTAINER STREQUAL "")
  cantest_maintainer_from_environment(maintainer)
else()
  set(maintainer "${CANTEST_MAINTAINER}")
endif()
message(STATUS "Package maintainer: ${maintainer}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cantest)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
# The first packaging of upstream 1.0.0: Debian revision 1, matching the
# changelog's top entry.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool plot)

# cantest: Depends from the libraries the binary links (dpkg-shlibdeps).
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME cantest)
set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS cantest-plot)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "test tool for multi-channel CAN interface cards
Brings up the chosen channels of a CAN card, sends batches of random
self-checking frames on each, verifies every frame that arrives, and ends
with a verdict, the throughput and, on request, a JSON report and exit
status. Runs on a built-in simulated card and on any SocketCAN interface.")

# cantest-plot: a Python script, the same on every architecture.
set(CPACK_DEBIAN_PLOT_PACKAGE_NAME cantest-plot)
set(CPACK_DEBIAN_PLOT_PACKAGE_ARCHITECTURE all)
# pycairo draws the picture; the font named is DejaVu Sans.
set(CPACK_DEBIAN_PLOT_PACKAGE_DEPENDS "python3, python3-cairo, fonts-dejavu-core")
set(CPACK_DEBIAN_PLOT_DESCRIPTION "plot of a cantest run's report
Draws the JSON report of a cantest run as a PNG: frames received per second
on each channel over the run, the bus's limit for the bit rate, and the
faults marked where they happened. Kept apart from cantest, whose own work
needs no Python.")
include(CPack)
