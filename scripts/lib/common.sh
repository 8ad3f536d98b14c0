# Shared by the project's scripts: the Debian packages the build needs, installed when
# missing, and the configure-and-build step.

VELK_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
VELK_BUILD="${VELK_BUILD:-$VELK_ROOT/build}"

VELK_BUILD_PACKAGES=(qt6-base-dev qt6-tools-dev qt6-tools-dev-tools qt6-l10n-tools
    qt6-translations-l10n libqt6opengl6-dev libminizip-dev zlib1g-dev libdeflate-dev
    libsodium-dev minisign pkg-config cmake ninja-build g++)

# Real proxies for the network tests: HTTP and CONNECT, and SOCKS5. Missing ones skip their
# tests with a reason.
VELK_TEST_PACKAGES=(tinyproxy microsocks)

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

velk_build() {
    velk_install_packages "${VELK_BUILD_PACKAGES[@]}" "${VELK_TEST_PACKAGES[@]}"
    cmake -S "$VELK_ROOT" -B "$VELK_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$VELK_BUILD" --parallel "$(nproc)"
}
