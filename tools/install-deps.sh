#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is
# missing. As root it runs apt-get; otherwise it names what is missing and
# fails. The VM test's own packages are checked again by vm/run-tests.sh.
#   tools/install-deps.sh         everything make test needs
#   tools/install-deps.sh build   only what building the tool needs (make run)
# The SocketCAN backend reads links with libnl-route-3-dev
# (which brings libnl-3-dev). The report needs nlohmann-json3-dev; the FD
# frames' keys libxxhash-dev (its header alone); the build
# dpkg-dev (dpkg-buildflags, Debian's hardening flags; dpkg-shlibdeps for the
# package); the plot python3-cairo and
# fonts-dejavu-core; the man page test groff-base; the
# package tests file, lintian, mmdebstrap (the fresh bookworm root) and
# devscripts (hardening-check).
set -euo pipefail
build_packages="cmake ninja-build g++ pkg-config libnl-route-3-dev nlohmann-json3-dev dpkg-dev
    libxxhash-dev"
packages="$build_packages cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev
    libbenchmark-dev libnl-route-3-dev pkg-config qemu-system-x86 busybox-static
    can-utils iproute2 cpio xz-utils kmod python3 nlohmann-json3-dev python3-cairo fonts-dejavu-core groff-base
    dpkg-dev file lintian mmdebstrap devscripts"
# Taken without what they recommend: devscripts would bring a mail system,
# keyrings and more for its one hardening-check.
lean_packages="devscripts"
[ "${1:-}" = build ] && packages=$build_packages
missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" != 0 ]; then
    echo "missing packages:$missing (install them with: sudo apt-get install$missing)"
    exit 1
fi
echo "installing:$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
lean="" rest=""
for p in $missing; do
    case " $lean_packages " in
    *" $p "*) lean="$lean $p" ;;
    *) rest="$rest $p" ;;
    esac
done
# shellcheck disable=SC2086
[ -z "$rest" ] || apt-get install -y -qq $rest >/dev/null
# shellcheck disable=SC2086
[ -z "$lean" ] || apt-get install -y -qq --no-install-recommends $lean >/dev/null
