# The Maintainer field of the packages when CANTEST_MAINTAINER is empty. It
# comes from the environment as Debian's own tools (dch, debchange) take it:
# the name from DEBFULLNAME, else NAME; the address from DEBEMAIL, else EMAIL.
# Without an address, the project's own; an address without a name gets the
# project's name.
set(CANTEST_DEFAULT_MAINTAINER_NAME "The cantest developers")
set(CANTEST_DEFAULT_MAINTAINER "${CANTEST_DEFAULT_MAINTAINER_NAME} <maintainers@cantest-project.org>")

# As debchange reads them: a "Name <address>" form gives its name to the
# name only when that is not yet set, so DEBFULLNAME beats the name in
# DEBEMAIL, which beats the one in EMAIL, which beats NAME.
function(cantest_split_address value name_var address_var)
  if(value MATCHES "^(.*[^ \t])[ \t]+<(.+)>$")
    if("${${name_var}}" STREQUAL "")
      set(${name_var} "${CMAKE_MATCH_1}" PARENT_SCOPE)
    endif()
    set(${address_var} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    set(${address_var} "${value}" PARENT_SCOPE)
  endif()
endfunction()

function(cantest_maintainer_from_environment out)
  set(name "$ENV{DEBFULLNAME}")
  cantest_split_address("$ENV{DEBEMAIL}" name email)
  if(email STREQUAL "" OR name STREQUAL "")
    cantest_split_address("$ENV{EMAIL}" name other_email)
  endif()
  if(name STREQUAL "")
    set(name "$ENV{NAME}")
  endif()
  if(email STREQUAL "")
    set(email "${other_email}")
  endif()
  if(email STREQUAL "")
    set(${out} "${CANTEST_DEFAULT_MAINTAINER}" PARENT_SCOPE)
  elseif(name STREQUAL "")
    set(${out} "${CANTEST_DEFAULT_MAINTAINER_NAME} <${email}>" PARENT_SCOPE)
  else()
    set(${out} "${name} <${email}>" PARENT_SCOPE)
  endif()
endfunction()
