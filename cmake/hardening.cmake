# Debian's build flags with every hardening feature on (fortify, stack
# protector, stack clash and control-flow protection, relro, BIND_NOW), as
# dpkg-buildflags gives them to a Debian package's build (with the two it
# lacks in bookworm added). On by default except
# in Debug trees (the sanitizer builds), where fortify needs the optimiser
# they lack. A DEB_BUILD_MAINT_OPTIONS of the caller's is read after ours, so
# it can take a feature back; DEB_CXXFLAGS_APPEND and the like work as ever.
if(CMAKE_BUILD_TYPE STREQUAL Debug)
  set(hardening_default OFF)
else()
  set(hardening_default ON)
endif()
option(CANTEST_HARDENING "Build with Debian's hardening flags (dpkg-buildflags)" ${hardening_default})

set(CANTEST_HARDENED OFF)
if(CANTEST_HARDENING)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags)
  if(DPKG_BUILDFLAGS)
    set(options "hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}")
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
      # Run in the source tree: the flags map its path away (reproducible
      # builds), as they do in a package's build.
      execute_process(
        COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${options}"
          ${DPKG_BUILDFLAGS} --get ${kind}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE flags_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (status ${status})")
      endif()
    endforeach()
    # Bookworm's dpkg-buildflags leaves out stack clash protection and the
    # control-flow protection of the machine (CET on x86, branch protection
    # on arm64), which later ones add: ours, where the compiler has them.
    include(CheckCXXCompilerFlag)
    foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
      string(MAKE_C_IDENTIFIER "have${flag}" have)
      check_cxx_compiler_flag(${flag} ${have})
      if(${have} AND NOT flags_CXXFLAGS MATCHES "(^| )${flag}( |$)")
        string(APPEND flags_CXXFLAGS " ${flag}")
      endif()
    endforeach()
    string(APPEND CMAKE_CXX_FLAGS " ${flags_CPPFLAGS} ${flags_CXXFLAGS}")
    string(APPEND CMAKE_EXE_LINKER_FLAGS " ${flags_LDFLAGS}")
    set(CANTEST_HARDENED ON)
    message(STATUS "Hardening: ${flags_CPPFLAGS} ${flags_CXXFLAGS} ${flags_LDFLAGS}")
  else()
    message(STATUS "Hardening: dpkg-buildflags not found (install dpkg-dev), building without")
  endif()
endif()
