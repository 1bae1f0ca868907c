# Sourced by scripts/test and scripts/demo: the Debian packages that the build needs, and the build itself.
# Expects the working folder to be the source tree's top.

vx_packages=(cmake ninja-build g++ clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
             nlohmann-json3-dev libcurl4-openssl-dev libplist-dev libssl-dev openssl python3 ca-certificates
             pkg-config libgtk-3-dev xvfb xdotool acl libnetfilter-queue-dev iptables curl)

# The build folder: VX_BUILD_DIR, else "build".
vx_build_dir() { printf '%s\n' "${VX_BUILD_DIR:-build}"; }

# Installs whichever of the packages is missing (apt-get, through sudo unless we are root).
vx_install_missing_packages() {
    local missing=() p
    for p in "${vx_packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# Configures the build folder with CMake and Ninja (warnings are errors in every target).
vx_configure() {
    cmake -S . -B "$(vx_build_dir)" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
}

# vx_build [target...]: builds the targets, everything when none is named.
vx_build() {
    local targets=() t
    for t in "$@"; do targets+=(--target "$t"); done
    cmake --build "$(vx_build_dir)" -j "$(nproc)" "${targets[@]}"
}
