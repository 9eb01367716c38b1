#!/usr/bin/env bash
# A free-threaded CPython (configure --disable-gil) built from the release tarball, once, installed under
# the user's cache; no package registry ships one.
#
#   scripts/build_python.sh VERSION [--thread-sanitizer]
#
# VERSION is 3.14t or 3.13t. --thread-sanitizer builds the same interpreter with ThreadSanitizer
# (configure --with-thread-sanitizer) into a cache folder of its own, with the interpreter's own
# suppression files beside it (share/tsan/). Prints the interpreter's path on the last line.
#
# The tarball comes from ../shared/cpython/ (beside the repository) when it is there, else from the Debian
# mirror this machine's apt uses (the orig tarball of Debian's source package: the release tarball itself);
# either way its sha256 must be the one below. Missing build dependencies are installed with apt-get
# (which needs root). The build happens in PREFIX.partial, renamed to PREFIX once installed and checked,
# under a lock: an interrupted build is redone, and two runs build once.
# Environment: VOSTREL_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/vostrel), VOSTREL_DEBIAN_MIRROR,
# VOSTREL_BUILD_JOBS (default: the number of cores).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${VOSTREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vostrel}

say() { printf 'build-python: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

usage() { die "usage: scripts/build_python.sh 3.14t|3.13t [--thread-sanitizer]"; }

[ $# -ge 1 ] || usage
target=$1
tsan=
if [ "${2:-}" = --thread-sanitizer ]; then
    tsan=1
elif [ $# -gt 1 ]; then
    usage
fi

# Release, tarball name in Debian's pool and its sha256, per target.
case $target in
    3.14t) RELEASE=3.14.7 SHA256=3b48dac8fb59f62eaa67ac83c1eb12bda1b7a08406dd286e252c11a66be27f81 ;;
    3.13t) RELEASE=3.13.15 SHA256=1e66a7945a48390ee4c2a4268a0e4185884059a13c4aab6d148aa208deea4a76 ;;
    *) usage ;;
esac
MINOR=${RELEASE%.*}
TARBALL=Python-$RELEASE.tar.xz
POOL_PATH=pool/main/p/python$MINOR/python${MINOR}_$RELEASE.orig.tar.xz
PREFIX=$CACHE/cpython-${RELEASE}t${tsan:+-tsan}
PYTHON=$PREFIX/bin/python${MINOR}t
STAMP=$PREFIX/.vostrel-complete

# The usual build dependencies of CPython's standard library, as Debian names them.
BUILD_DEPS=(build-essential libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev
    libreadline-dev uuid-dev xz-utils)

if [ -f "$STAMP" ]; then
    printf '%s\n' "$PYTHON"
    exit 0
fi

mkdir -p "$CACHE"
exec 8>"$PREFIX.lock"
flock 8
if [ -f "$STAMP" ]; then    # built by the run that held the lock
    printf '%s\n' "$PYTHON"
    exit 0
fi

# shellcheck source=scripts/debian_mirror.sh
. "$ROOT/scripts/debian_mirror.sh"

ensure_build_deps() {
    local missing=() pkg
    for pkg in "${BUILD_DEPS[@]}" ${tsan:+libtsan2}; do
        dpkg-query -W -f '${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    if ! command -v curl >/dev/null 2>&1 && ! [ -f "$ROOT/../shared/cpython/$TARBALL" ]; then
        missing+=(curl)
    fi
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" = 0 ] || die "missing build dependencies (${missing[*]}): install them, or run as root"
    say "installing ${missing[*]}"
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } >&2 \
        || die "apt-get install failed"
}

# The tarball into $1, its sum checked.
fetch_tarball() {
    local out=$1 shared=$ROOT/../shared/cpython
    if [ -f "$shared/$TARBALL" ]; then
        say "taking $TARBALL from $(cd "$shared" && pwd)"
        if [ -f "$shared/SHA256SUMS" ]; then
            grep -q "^$SHA256  $TARBALL\$" "$shared/SHA256SUMS" || die "$shared/SHA256SUMS does not list $SHA256 for $TARBALL"
        fi
        cp "$shared/$TARBALL" "$out"
    else
        local url
        url=$(debian_mirror)
        url=${url%/}/$POOL_PATH
        say "downloading $url"
        curl -fsSL --retry 3 -o "$out" "$url" || die "downloading $url failed"
    fi
    printf '%s  %s\n' "$SHA256" "$out" | sha256sum -c --quiet - || die "$TARBALL: wrong sha256 (want $SHA256)"
}

ensure_build_deps
partial=$PREFIX.partial
rm -rf "$partial"
mkdir -p "$partial/src"
start=$(date +%s)
fetch_tarball "$partial/$TARBALL"
tar -C "$partial/src" --strip-components=1 -xJf "$partial/$TARBALL"
rm -f "$partial/$TARBALL"

# The install goes to the final prefix's name (the interpreter records its prefix); DESTDIR stages it
# inside the partial folder, which then becomes the prefix.
configure=(--prefix="$PREFIX" --disable-gil --with-ensurepip=install)
if [ -n "$tsan" ]; then
    configure+=(--with-thread-sanitizer)
fi
jobs=${VOSTREL_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}
say "building CPython $RELEASE (${configure[*]}) with $jobs jobs; log: $partial/build.log"
(
    cd "$partial/src"
    ./configure "${configure[@]}"
    make -j"$jobs"
    make install DESTDIR="$partial/stage"
) >"$partial/build.log" 2>&1 || { tail -n 40 "$partial/build.log" >&2; die "building CPython $RELEASE failed (log: $partial/build.log)"; }
built=$(date +%s)

# The staged prefix becomes the real one; the sources stay only for the suppression files.
stage=$partial/stage$PREFIX
[ -x "$stage/bin/python${MINOR}t" ] || die "no python${MINOR}t in the staged install"
if [ -n "$tsan" ]; then
    mkdir -p "$stage/share/tsan"
    cp "$partial/src"/Tools/tsan/*.txt "$stage/share/tsan/"
fi
# Neither the test package (160 MB; the test extensions such as _testcapi stay) nor the static library
# (80 MB twice): nothing here runs CPython's own tests or links the interpreter into a program.
rm -rf "$stage"/lib/python*/test
rm -f "$stage"/lib/libpython*.a "$stage"/lib/python*/config-*/libpython*.a
cp "$partial/build.log" "$stage/build.log"
rm -rf "$PREFIX"
mv "$stage" "$PREFIX"
rm -rf "$partial"

# A free-threaded interpreter with a working venv and the modules pip needs.
check='import sys, sysconfig, venv, ssl, zlib, ctypes, sqlite3, bz2, lzma
assert sysconfig.get_config_var("Py_GIL_DISABLED") == 1
assert not sys._is_gil_enabled()'
if [ -n "$tsan" ]; then
    TSAN_OPTIONS="suppressions=$PREFIX/share/tsan/suppressions_free_threading.txt" "$PYTHON" -c "$check" \
        || die "the ThreadSanitizer build does not work"
else
    "$PYTHON" -c "$check" || die "the built interpreter does not work"
fi
printf 'built %s: CPython %s (%s) in %ss with %s jobs, installed in %ss\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" \
    "$RELEASE" "${configure[*]}" "$((built - start))" "$jobs" "$(($(date +%s) - built))" >"$STAMP"
say "$(cat "$STAMP")"
printf '%s\n' "$PYTHON"
