# Shared by vm/run-tests.sh and bench/vm-bench.sh: the host side of the VM
# that gives cantest a real Linux CAN stack. Owns the package check, the
# statically linked build (cantest, socketcan_test, conformance_test), the
# cached guest kernel
# and base initramfs, the per-boot overlay and the QEMU command line.
#
# Cache (.vm-cache/, never committed):
#   linux-image-<ver>_*.deb   the Debian kernel package, fetched with apt-get download
#   kernel-<ver>/             its contents (dpkg-deb -x), never installed on the host
#   vmlinux-<ver>             the ELF kernel pulled out of the bzImage (QEMU boots it via PVH)
#   ctucanfd-<ver>/           the CTU CAN FD driver's two modules, built from Debian's
#                             linux-source against linux-headers of <ver> (vm_prepare_ctucan)
#   apt-trixie/               a private apt list of Debian trixie (vm_prepare_canfdtest_fd)
#   can-utils_<v>_amd64.deb   trixie's can-utils, fetched with apt-get download through it
#   can-utils_<v>_amd64/      its contents (dpkg-deb -x), never installed: canfdtest with FD
#   base-<ver>-<key>.cpio     busybox, can-utils, iproute2's ip with its libraries, CAN modules
#                             (slcan and the CTU CAN FD driver in lib/modules/extra, loaded
#                             only by the boots that use them)
# A boot's initrd is the base cpio with a second cpio appended (init, guest
# scripts, the programs above); the kernel unpacks both, later files win.

VM_REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VM_CACHE=$VM_REPO/.vm-cache
VM_PACKAGES="qemu-system-x86 busybox-static can-utils iproute2 cpio xz-utils kmod python3"
# Load order matters: can before can-raw, can-dev before the drivers.
VM_MODULES="can can-raw can-dev vcan vxcan sja1000 kvaser_pci"
VM_STATIC_BUILD=$VM_REPO/build/vm-static

vm_log() { echo "vm: $*"; }

# Prints the missing packages (none: prints nothing).
vm_missing_packages() {
    local p missing=""
    for p in $VM_PACKAGES; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
            missing="$missing $p"
    done
    echo "${missing# }"
}

# 0 when every package is there, installing them first as root; else says
# which are missing and returns 1.
vm_ensure_packages() {
    local missing
    missing=$(vm_missing_packages)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" = 0 ]; then
        vm_log "installing: $missing"
        export DEBIAN_FRONTEND=noninteractive
        # shellcheck disable=SC2086
        apt-get install -y -qq $missing >/dev/null 2>&1 ||
            { apt-get update -qq >/dev/null 2>&1 && apt-get install -y -qq $missing >/dev/null 2>&1; }
        missing=$(vm_missing_packages)
        [ -z "$missing" ] && return 0
    fi
    vm_log "missing packages: $missing"
    vm_log "install them with: apt-get install $missing"
    return 1
}

# The guest's programs, statically linked (the guest has no C++ library):
# cantest; socketcan_test for what only the SocketCAN backend does;
# conformance_test for the contract every backend meets. CANTEST_STATIC links
# every program with -static against the libraries' archives.
vm_build_static() {
    local log
    log=$(mktemp)
    if ! { cmake -S "$VM_REPO" -B "$VM_STATIC_BUILD" -G Ninja -DCANTEST_STATIC=ON \
        -DCANTEST_TESTS=ON -DCMAKE_BUILD_TYPE=Release &&
        cmake --build "$VM_STATIC_BUILD" --target cantest socketcan_test conformance_test; } >"$log" 2>&1; then
        tail -n 40 "$log"
        rm -f "$log"
        vm_log "static build of cantest, socketcan_test and conformance_test failed"
        return 1
    fi
    rm -f "$log"
    # The yardstick for the tool's FD rate: a minimal FD sender/receiver pair.
    cc -O2 -Wall -Wextra -static -pthread -o "$VM_STATIC_BUILD/fd_pair" "$VM_REPO/vm/peer/fd_pair.c" ||
        { vm_log "static build of fd_pair failed"; return 1; }
    VM_FD_PAIR=$VM_STATIC_BUILD/fd_pair
    # Another node sending CAN XL frames.
    cc -O2 -Wall -Wextra -static -o "$VM_STATIC_BUILD/xl_send" "$VM_REPO/vm/peer/xl_send.c" ||
        { vm_log "static build of xl_send failed"; return 1; }
    # The bus of slcan ports the controller boot drives into trouble.
    cc -O2 -Wall -Wextra -static -pthread -o "$VM_STATIC_BUILD/slcan_bus" "$VM_REPO/vm/peer/slcan_bus.c" ||
        { vm_log "static build of slcan_bus failed"; return 1; }
    VM_SLCAN_BUS=$VM_STATIC_BUILD/slcan_bus
    # A far side of canfdtest's protocol that misbehaves on purpose (peer boot).
    cc -O2 -Wall -Wextra -static -o "$VM_STATIC_BUILD/dut" "$VM_REPO/vm/peer/dut.c" ||
        { vm_log "static build of dut failed"; return 1; }
    VM_CANTEST=$VM_STATIC_BUILD/driver/cantest
    VM_SOCKETCAN_TEST=$VM_STATIC_BUILD/tests/socketcan/socketcan_test
    VM_CONFORMANCE_TEST=$VM_STATIC_BUILD/tests/conformance/conformance_test
}

# Sets VM_KVER, VM_KDIR, VM_VMLINUX; fetches and unpacks the kernel once.
vm_prepare_kernel() {
    mkdir -p "$VM_CACHE"
    VM_KVER=$(apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/.*Depends: linux-image-\([0-9][^ ]*-amd64\)$/\1/p' | head -n1)
    if [ -z "$VM_KVER" ]; then
        # No package lists (offline): take what the cache already has.
        VM_KVER=$(find "$VM_CACHE" -maxdepth 1 -name 'vmlinux-*' -printf '%f\n' | sed 's/^vmlinux-//' | sort | tail -n1)
    fi
    [ -n "$VM_KVER" ] || { vm_log "cannot resolve the kernel package (apt-cache depends linux-image-amd64)"; return 1; }
    VM_KDIR=$VM_CACHE/kernel-$VM_KVER
    VM_VMLINUX=$VM_CACHE/vmlinux-$VM_KVER
    [ -s "$VM_VMLINUX" ] && [ -d "$VM_KDIR/lib/modules" ] && return 0

    local deb
    deb=$(find "$VM_CACHE" -maxdepth 1 -name "linux-image-${VM_KVER}_*.deb" | head -n1)
    if [ -z "$deb" ]; then
        vm_log "fetching linux-image-$VM_KVER"
        (cd "$VM_CACHE" && apt-get download -q "linux-image-$VM_KVER" >/dev/null 2>&1) ||
            { vm_log "apt-get download linux-image-$VM_KVER failed"; return 1; }
        deb=$(find "$VM_CACHE" -maxdepth 1 -name "linux-image-${VM_KVER}_*.deb" | head -n1)
    fi
    rm -rf "$VM_KDIR.tmp"
    dpkg-deb -x "$deb" "$VM_KDIR.tmp" || return 1
    rm -rf "$VM_KDIR" && mv "$VM_KDIR.tmp" "$VM_KDIR"

    # The bzImage carries the kernel as an xz stream: decompress from its
    # magic on (the tail after the stream is ignored) and keep the ELF.
    local bz off
    bz=$VM_KDIR/boot/vmlinuz-$VM_KVER
    for off in $(LC_ALL=C grep -aboP '\xFD7zXZ\x00' "$bz" | cut -d: -f1); do
        tail -c +$((off + 1)) "$bz" | xz -dc 2>/dev/null >"$VM_VMLINUX.tmp"
        if [ "$(head -c 4 "$VM_VMLINUX.tmp" | od -An -c | tr -d ' ')" = '177ELF' ]; then
            mv "$VM_VMLINUX.tmp" "$VM_VMLINUX"
            return 0
        fi
    done
    rm -f "$VM_VMLINUX.tmp"
    vm_log "no ELF kernel found inside $bz"
    return 1
}

# Copies a dynamically linked program and everything ldd lists into $root.
vm_copy_program() { # root, program, destination
    local root=$1 prog=$2 dest=$3 lib
    install -D -m 755 "$prog" "$root$dest"
    for lib in $(ldd "$prog" | grep -o '/[^ ]*'); do
        [ -e "$root$lib" ] || install -D -m 755 "$(readlink -f "$lib")" "$root$lib"
    done
}

# Sets VM_CTUCAN: the folder with ctucanfd.ko and ctucanfd_pci.ko, the Linux
# driver of QEMU's ctucan_pci card (CTU CAN FD), which Debian's kernel does
# not build. Built once per kernel, out of tree and unchanged, from Debian's
# own packages of the kernel's version: the driver's folder of linux-source
# against linux-headers (root installs them; about 160 MB the first time),
# stripped of debug data; later runs take the cache.
vm_prepare_ctucan() {
    VM_CTUCAN=$VM_CACHE/ctucanfd-$VM_KVER
    [ -s "$VM_CTUCAN/ctucanfd.ko" ] && [ -s "$VM_CTUCAN/ctucanfd_pci.ko" ] && return 0
    local deb ver series hdr tarball src log
    deb=$(find "$VM_CACHE" -maxdepth 1 -name "linux-image-${VM_KVER}_*.deb" | head -n1)
    ver=$(basename "$deb" | sed -n 's/^linux-image-[^_]*_\([^_]*\)_.*/\1/p')
    series=$(echo "$VM_KVER" | cut -d. -f1-2) # 6.1.0-59-amd64 -> 6.1
    hdr=/usr/src/linux-headers-$VM_KVER
    tarball=/usr/src/linux-source-$series.tar.xz
    if [ ! -d "$hdr" ] || [ ! -s "$tarball" ]; then
        [ "$(id -u)" = 0 ] || { vm_log "the CTU CAN FD driver needs linux-source-$series=$ver and linux-headers-$VM_KVER: apt-get install them as root"; return 1; }
        vm_log "installing linux-source-$series=$ver and linux-headers-$VM_KVER (the CTU CAN FD driver)"
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "linux-source-$series=$ver" \
            "linux-headers-$VM_KVER" >/dev/null 2>&1 ||
            { apt-get update -qq >/dev/null 2>&1 && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
                "linux-source-$series=$ver" "linux-headers-$VM_KVER" >/dev/null 2>&1; } ||
            { vm_log "apt-get install linux-source-$series=$ver linux-headers-$VM_KVER failed"; return 1; }
    fi
    vm_log "building the CTU CAN FD driver for $VM_KVER"
    src=$(mktemp -d "$VM_CACHE/ctucanfd-src.XXXXXX")
    log=$src.log
    if ! { tar -xJf "$tarball" -C "$src" --strip-components=5 \
        "linux-source-$series/drivers/net/can/ctucanfd" &&
        make -C "$hdr" M="$src" CONFIG_CAN_CTUCANFD=m CONFIG_CAN_CTUCANFD_PCI=m modules; } >"$log" 2>&1; then
        tail -n 20 "$log"
        rm -rf "$src" "$log"
        vm_log "the CTU CAN FD driver did not build"
        return 1
    fi
    rm -rf "$VM_CTUCAN.tmp" && mkdir -p "$VM_CTUCAN.tmp"
    strip --strip-debug -o "$VM_CTUCAN.tmp/ctucanfd.ko" "$src/ctucanfd.ko" &&
        strip --strip-debug -o "$VM_CTUCAN.tmp/ctucanfd_pci.ko" "$src/ctucanfd_pci.ko" || return 1
    rm -rf "$src" "$log" "$VM_CTUCAN"
    mv "$VM_CTUCAN.tmp" "$VM_CTUCAN"
}

# Sets VM_CANFDTEST_FD to the canfdtest of Debian trixie's can-utils, which
# has FD options (-d, -b, -s) that bookworm's lacks; or, when it cannot be
# had, leaves it empty and sets VM_CANFDTEST_FD_WHY to one line saying why,
# and VM_CANFDTEST_FD_UNREACHABLE=1 when trixie's archive could not be
# reached at all. The package comes through a private apt list in the cache
# (.vm-cache/apt-trixie: its own sources, lists and archive folder), so the
# machine's own sources stay as they are; it is fetched with apt-get download
# and unpacked with dpkg-deb -x, never installed. It links libc alone, and
# runs on the host's libc (the guest's) only if it asks for no newer symbol
# version: its usage, run here, shows that.
vm_prepare_canfdtest_fd() {
    VM_CANFDTEST_FD="" VM_CANFDTEST_FD_WHY="" VM_CANFDTEST_FD_UNREACHABLE=0
    local apt=$VM_CACHE/apt-trixie deb dir opts usage
    deb=$(find "$VM_CACHE" -maxdepth 1 -name 'can-utils_*_amd64.deb' | sort | tail -n1)
    if [ -z "$deb" ]; then
        mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
        echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian trixie main" \
            >"$apt/sources.list"
        opts=(-o "Dir::Etc::sourcelist=$apt/sources.list" -o Dir::Etc::sourceparts=- -o "Dir::State::Lists=$apt/lists"
            -o "Dir::Cache=$apt/cache" -o Dir::State::status=/dev/null -o APT::Sandbox::User=root -q)
        vm_log "fetching can-utils from Debian trixie (private apt list in $apt)"
        if ! apt-get "${opts[@]}" update >"$apt/update.log" 2>&1 ||
            grep -q '^\(W\|E\): Failed to fetch' "$apt/update.log"; then
            VM_CANFDTEST_FD_WHY="Debian trixie's archive could not be reached (apt-get update: $(grep -m1 '^[WE]:' "$apt/update.log"))"
            VM_CANFDTEST_FD_UNREACHABLE=1
            return 0
        fi
        (cd "$VM_CACHE" && apt-get "${opts[@]}" download can-utils >"$apt/download.log" 2>&1) ||
            { VM_CANFDTEST_FD_WHY="apt-get download can-utils from trixie failed: $(grep -m1 '^E:' "$apt/download.log")"; return 0; }
        deb=$(find "$VM_CACHE" -maxdepth 1 -name 'can-utils_*_amd64.deb' | sort | tail -n1)
        [ -n "$deb" ] || { VM_CANFDTEST_FD_WHY="apt-get download can-utils from trixie left no package"; return 0; }
    fi
    dir=${deb%.deb}
    if [ ! -x "$dir/usr/bin/canfdtest" ]; then
        rm -rf "$dir.tmp"
        dpkg-deb -x "$deb" "$dir.tmp" && mv "$dir.tmp" "$dir" ||
            { VM_CANFDTEST_FD_WHY="dpkg-deb -x $(basename "$deb") failed"; return 0; }
    fi
    usage=$("$dir/usr/bin/canfdtest" -h 2>&1)
    if ! printf '%s\n' "$usage" | grep -q 'use CAN FD frames'; then
        VM_CANFDTEST_FD_WHY="trixie's canfdtest does not run here or has no FD option: $(printf '%s\n' "$usage" | head -n1)"
        return 0
    fi
    VM_CANFDTEST_FD=$dir/usr/bin/canfdtest
}

# Adds a module and, first, what it depends on; records the load order.
vm_add_module() { # root, name
    local root=$1 name=$2 file dep
    grep -qx "$name" "$root/lib/modules/order" 2>/dev/null && return 0
    file=$(find "$VM_KDIR/lib/modules" -name "$name.ko" -o -name "$name.ko.xz" | head -n1)
    [ -n "$file" ] || { vm_log "module $name not in the kernel package"; return 1; }
    for dep in $(modinfo -F depends "$file" | tr ',' ' '); do
        vm_add_module "$root" "$dep" || return 1
    done
    cp "$file" "$root/lib/modules/$name.ko${file##*.ko}"
    echo "$name" >>"$root/lib/modules/order"
}

# Sets VM_BASE; builds the base initramfs once per kernel and per version of
# this file.
vm_prepare_base() {
    local key root m
    key=$(cat "${BASH_SOURCE[0]}" /usr/bin/busybox /usr/sbin/ip /usr/bin/candump \
        "$VM_CTUCAN"/*.ko | sha256sum | cut -c1-12)
    VM_BASE=$VM_CACHE/base-$VM_KVER-$key.cpio
    [ -s "$VM_BASE" ] && return 0
    vm_log "building the base initramfs"
    root=$(mktemp -d "$VM_CACHE/base-root.XXXXXX")
    mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,usr/local/bin,proc,sys,dev,tmp,lib/modules,etc}
    install -m 755 /bin/busybox "$root/bin/busybox"
    # iproute2's ip: busybox's cannot set a bitrate.
    vm_copy_program "$root" /usr/sbin/ip /usr/local/bin/ip
    for m in candump cansend cangen; do vm_copy_program "$root" "/usr/bin/$m" "/usr/bin/$m"; done
    : >"$root/lib/modules/order"
    for m in $VM_MODULES; do vm_add_module "$root" "$m" || { rm -rf "$root"; return 1; }; done
    # Loaded only where a ctucan_pci card is (the ctucan boot), after can-dev.
    mkdir -p "$root/lib/modules/extra"
    cp "$VM_CTUCAN/ctucanfd.ko" "$VM_CTUCAN/ctucanfd_pci.ko" "$root/lib/modules/extra/"
    # Loaded only by the controller boot (it needs can-dev, loaded by all).
    m=$(find "$VM_KDIR/lib/modules" -name slcan.ko -o -name slcan.ko.xz | head -n1)
    [ -n "$m" ] || { vm_log "module slcan not in the kernel package"; rm -rf "$root"; return 1; }
    cp "$m" "$root/lib/modules/extra/slcan.ko${m##*.ko}"
    (cd "$root" && find . | LC_ALL=C sort | cpio -o -H newc --quiet) >"$VM_BASE.tmp" &&
        mv "$VM_BASE.tmp" "$VM_BASE"
    rm -rf "$root"
    [ -s "$VM_BASE" ]
}

# Everything a boot needs, in order. Returns 2 when packages are missing.
vm_prepare() {
    vm_ensure_packages || return 2
    vm_build_static && vm_prepare_kernel && vm_prepare_ctucan && vm_prepare_base && vm_prepare_canfdtest_fd
}

# Writes the initrd for one boot: base + overlay with /init, the guest
# scripts, cantest, the two test binaries, fd_pair, xl_send, slcan_bus, dut, trixie's
# canfdtest (canfdtest-fd) and /vm/config (the boot's shell settings).
vm_make_initrd() { # out, config text
    local out=$1 config=$2 ov
    ov=$(mktemp -d "${out}.ov.XXXXXX")
    mkdir -p "$ov/vm" "$ov/usr/local/bin"
    install -m 755 "$VM_REPO/vm/guest/init" "$ov/init"
    install -m 755 "$VM_REPO"/vm/guest/*.sh "$ov/vm/"
    install -m 755 "$VM_CANTEST" "$ov/usr/local/bin/cantest"
    install -m 755 "$VM_SOCKETCAN_TEST" "$ov/usr/local/bin/socketcan_test"
    install -m 755 "$VM_CONFORMANCE_TEST" "$ov/usr/local/bin/conformance_test"
    install -m 755 "$VM_FD_PAIR" "$ov/usr/local/bin/fd_pair"
    install -m 755 "$VM_STATIC_BUILD/xl_send" "$ov/usr/local/bin/xl_send"
    install -m 755 "$VM_SLCAN_BUS" "$ov/usr/local/bin/slcan_bus"
    # canfdtest, the far side of the tool's peer modes (libc and the loader
    # only, as the base's can-utils).
    install -m 755 /usr/bin/canfdtest "$ov/usr/local/bin/canfdtest"
    install -m 755 "$VM_STATIC_BUILD/dut" "$ov/usr/local/bin/dut"
    # trixie's canfdtest with FD options, where it could be had; else a note
    # the guest prints in place of its runs.
    if [ -n "${VM_CANFDTEST_FD:-}" ]; then
        vm_copy_program "$ov" "$VM_CANFDTEST_FD" /usr/local/bin/canfdtest-fd
    else
        printf '%s\n' "${VM_CANFDTEST_FD_WHY:-not fetched}" >"$ov/vm/canfdtest-fd.missing"
    fi
    printf '%s\n' "$config" >"$ov/vm/config"
    { cat "$VM_BASE"; (cd "$ov" && find . | LC_ALL=C sort | cpio -o -H newc --quiet); } >"$out"
    rm -rf "$ov"
}

# Boots one guest; the console goes to $log. QEMU's exit code: the guest
# writes its status s to port 0xf4, QEMU exits with 2s+1 (1 also means QEMU
# itself failed, so the caller checks the console too). 124: timed out.
vm_boot() { # initrd, log, timeout seconds, extra QEMU args...
    local initrd=$1 log=$2 limit=$3
    shift 3
    timeout --kill-after=5 "$limit" qemu-system-x86_64 -accel tcg -m 256M -smp 1 \
        -nodefaults -no-user-config -display none -no-reboot \
        -serial "file:$log" -monitor none </dev/null \
        -kernel "$VM_VMLINUX" -initrd "$initrd" \
        -append "console=ttyS0 panic=-1 loglevel=3 quiet" \
        -device isa-debug-exit,iobase=0xf4,iosize=0x04 "$@" \
        >"$log.qemu" 2>&1
}

# QEMU devices for two emulated SJA1000 cards (can0, can1) on one bus. The
# bus id must not be "canbus0": QEMU then cannot resolve the path.
VM_SJA1000_ARGS="-object can-bus,id=cbus0 -device kvaser_pci,canbus=cbus0 -device kvaser_pci,canbus=cbus0"

# The peer boot's cards: the two above and a third node (can2) on their bus,
# and three more buses of two cards each (can3/can4, can5/can6, can7/can8),
# so that runs against a far side of their own go side by side.
VM_PEER_ARGS="$VM_SJA1000_ARGS -device kvaser_pci,canbus=cbus0"
for _b in 1 2 3; do
    VM_PEER_ARGS="$VM_PEER_ARGS -object can-bus,id=cbus$_b -device kvaser_pci,canbus=cbus$_b -device kvaser_pci,canbus=cbus$_b"
done
unset _b

# Two emulated CTU CAN FD cards of two channels each (can0..can3): QEMU wants
# every channel on a bus, so channel 0 of both cards is on cbus0 (can0 <->
# can2) and channel 1 on cbus1 (can1 <-> can3).
VM_CTUCAN_ARGS="-object can-bus,id=cbus0 -object can-bus,id=cbus1 -device ctucan_pci,canbus0=cbus0,canbus1=cbus1 -device ctucan_pci,canbus0=cbus0,canbus1=cbus1"

# The same two cards, the first with an id for QMP's device_del and
# device_add (the hotplug boot).
VM_SJA1000_HOTPLUG_ARGS="-object can-bus,id=cbus0 -device kvaser_pci,canbus=cbus0,id=sja0 -device kvaser_pci,canbus=cbus0"
