# Shared by the project's scripts: the Debian packages the build needs, installed when
# missing, and the configure-and-build step.

VELK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
VELK_BUILD="${VELK_BUILD:-$VELK_ROOT/build}"

VELK_BUILD_PACKAGES=(qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
    qt6-translations-l10n libqt6opengl6-dev libminizip-dev zlib1g-dev libdeflate-dev
    libsodium-dev libzstd-dev libcurl4-openssl-dev libproxy-dev minisign pkg-config cmake
    ninja-build g++ libsystemd-dev)

# Real proxies for the network tests: HTTP and CONNECT, and SOCKS5; a GNOME session's proxy
# settings (a private D-Bus session, dconf, gsettings and libproxy's plug-in that reads them).
# The writers of the ZIP64 archives the reader must take (zip, bsdtar). The file systems the
# power-cut test runs on (ext4 always, XFS and btrfs), and strace, which makes one system call
# fail on purpose. nginx with a certificate from openssl serves https and HTTP/2. HAProxy in
# front of two update servers, with nginx serving the packages, is the publisher's setup the
# service test runs; nginx's stream module is the reference of the check server's benchmark.
# python-dbusmock stands in for NetworkManager, the notification service and polkit on a
# private bus. Missing ones skip their tests with a reason.
VELK_TEST_PACKAGES=(tinyproxy microsocks nginx-light openssl dbus dconf-service libglib2.0-bin
    gsettings-desktop-schemas libproxy1-plugin-gsettings zip libarchive-tools e2fsprogs
    xfsprogs btrfs-progs strace haproxy libnginx-mod-stream python3-dbusmock)

# The fuzz targets need clang with its libFuzzer and sanitizer runtimes; zip writes the ZIP64
# seed archives.
VELK_FUZZ_PACKAGES=(clang libclang-rt-14-dev zip)

# Sanitizer settings for every sanitized process: stop at the first fault, with a stack.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# velk_install_packages PKG...: installs the packages that are not installed yet.
velk_install_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
            missing+=("$pkg")
        fi
    done
    if [ "${#missing[@]}" -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# velk_build [CMAKE-ARGUMENT...]: configures $VELK_BUILD with the extra arguments and builds it
# (the target in $VELK_TARGET when set, everything otherwise). VELK_LINE_TABLES=ON builds with
# line tables only instead of full debug information (CI does).
velk_build() {
    velk_install_packages "${VELK_BUILD_PACKAGES[@]}" "${VELK_TEST_PACKAGES[@]}"
    local launcher=()
    if command -v ccache >/dev/null 2>&1; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$VELK_ROOT" -B "$VELK_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVELK_LINE_TABLES="${VELK_LINE_TABLES:-OFF}" "${launcher[@]}" "$@"
    cmake --build "$VELK_BUILD" --parallel "$(nproc)" ${VELK_TARGET:+--target "$VELK_TARGET"}
}
