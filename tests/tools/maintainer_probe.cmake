# Prints (on stderr) the Maintainer field the environment gives the packages.
# cmake -P tests/tools/maintainer_probe.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/maintainer.cmake)
cantest_maintainer_from_environment(maintainer)
message("${maintainer}")
