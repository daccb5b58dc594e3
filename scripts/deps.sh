# Debian packages the project builds, tests and runs with.  Sourced by
# scripts/test and scripts/demo.
HEADEND_PACKAGES="
cmake ninja-build g++ pkg-config ccache
libgtest-dev libgmock-dev
thrift-compiler libthrift-dev python3 python3-thrift
libxmlrpc-c++8-dev libxmlrpc-core-c3-dev
libsqlite3-dev sqlite3
libboost-system-dev libboost-thread-dev libboost-chrono-dev
libjson-c-dev nlohmann-json3-dev
libcurl4-openssl-dev librapidxml-dev
libdvbpsi-dev libdvbcsa-dev dvbpsi-utils ffmpeg
libdvbv5-dev
libssl-dev libarchive-dev
dvb-apps
iproute2 util-linux strace openssl curl
gnupg wget
libxml2-utils
"

# Each phase says so as it starts: on a busy machine each takes minutes.
headend_phase() { printf '%s: %s ...\n' "${0##*/}" "$*"; }

headend_install_deps() {
    local missing=""
    headend_phase "checking the Debian packages"
    for p in $HEADEND_PACKAGES; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            missing="$missing $p"
        fi
    done
    if [ -n "$missing" ]; then
        echo "Installing:$missing"
        if [ "$(id -u)" -ne 0 ]; then
            echo "error: packages missing and not running as root:$missing" >&2
            return 1
        fi
        apt-get update -qq || return 1
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing || return 1
    fi
}

# Configures and builds into $1 with the CI settings when $2 is "ci".
headend_build() {
    local dir="$1" mode="$2" ci=OFF
    [ "$mode" = ci ] && ci=ON
    headend_phase "configuring $dir (sanitizers on)"
    cmake -G Ninja -S "$HEADEND_TOP" -B "$dir" -DHEADEND_CI=$ci -DHEADEND_SANITIZE=ON >/dev/null || return 1
    headend_phase "building $dir"
    cmake --build "$dir" -j "$(nproc)"
}

# The release configuration (optimised, no sanitizers) into $1, with the CI
# settings when $2 is "ci": what runs on the board and what is measured.
headend_build_release() {
    local dir="$1" mode="$2" ci=OFF
    [ "$mode" = ci ] && ci=ON
    headend_phase "configuring $dir (release)"
    cmake -G Ninja -S "$HEADEND_TOP" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DHEADEND_CI=$ci \
        -DHEADEND_SANITIZE=OFF -DHEADEND_TESTS=OFF >/dev/null || return 1
    headend_phase "building $dir"
    cmake --build "$dir" -j "$(nproc)"
}

# CTest's parallelism: most tests wait on peers and time-outs rather than
# compute, so twice the cores (at least 4) keeps a small machine busy; the
# heavy tests say how many processors they take (PROCESSORS), so CTest never
# runs more of them at once than the machine has.
headend_test_jobs() {
    local n
    n=$(nproc)
    n=$((n * 2))
    [ "$n" -lt 4 ] && n=4
    echo "$n"
}
