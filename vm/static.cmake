# Included after project() in the VM's statically linked tree (vm/lib.sh):
# the guest has no shared libraries, so a library found by name (libsocketcan,
# through pkg-config) must be an archive. Set here, as the platform files set
# the suffixes after the command line's cache.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
