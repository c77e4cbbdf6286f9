# Install like a Debian tool: the two programs to bin, their man pages
# (gzipped) to share/man/man1, the README to share/doc/cantest; and the DEB
# package of the same files (cpack -G DEB, prefix /usr).
include(GNUInstallDirs)

install(TARGETS cantest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_SOURCE_DIR}/tools/cantest-plot DESTINATION ${CMAKE_INSTALL_BINDIR})

# Man pages go compressed, as Debian keeps them; -n leaves name and time out,
# so the same page gives the same file.
set(CANTEST_MAN_PAGES cantest.1 cantest-plot.1)
foreach(page ${CANTEST_MAN_PAGES})
  set(source ${PROJECT_SOURCE_DIR}/man/${page})
  set(packed ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${packed}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND sh -c "gzip -9nc '${source}' > '${packed}'"
    DEPENDS ${source} VERBATIM)
  list(APPEND CANTEST_MAN_PACKED ${packed})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${CANTEST_MAN_PACKED})
install(FILES ${CANTEST_MAN_PACKED} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/doc/soak-plot.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/doc)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cantest)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "cantest developers <cantest@localhost>" CACHE STRING
  "Maintainer field of the DEB package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test tool for multi-channel CAN interface cards")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Brings up the chosen channels of a CAN card, sends batches of random\n\
self-checking frames on each, verifies every frame that arrives, and ends\n\
with a verdict, the throughput and, on request, a JSON report and exit\n\
status. Runs on a built-in simulated card and on any SocketCAN interface.\n\
cantest-plot draws a run's report.")
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the binary links (dpkg-shlibdeps); the plot needs
# matplotlib, which the tool itself does not.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3-matplotlib)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
include(CPack)
