#!/usr/bin/env bash
# The distributions, into dist/: the sdist, then from the sdist one wheel per interpreter, built in
# isolation and repaired into a manylinux wheel of one platform floor for all (PLATFORM below).
#
#   scripts/build_dist.sh PYTHON...        (./dev wheel passes the interpreter of each supported version;
#                                           sid:PATH for one inside the Debian sid tree, see per_python.sh)
#
# Every wheel is built from the unpacked sdist rather than the working tree, so a file missing from the
# sdist fails the build, and no object file of an in-place build can end up in a wheel. The build tools
# (requirements/dist.txt) live in an environment per interpreter under build/dist-tools/, reused while
# that file is unchanged. Environment: VOSTREL_JOBS (parallel builds, default the number of cores).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
SAY_PREFIX=wheel
# shellcheck source=scripts/per_python.sh
. scripts/per_python.sh

[ $# -gt 0 ] || die "usage: scripts/build_dist.sh PYTHON..."
OUT=$ROOT/dist
WORK=$ROOT/build/dist
TOOLS=$ROOT/build/dist-tools
JOB_SCRIPT=$ROOT/scripts/build_dist.sh
# The manylinux floor every wheel is repaired to: the libraries need only GLIBC_2.2.5 and CXXABI_1.3
# symbols, built by the host's compiler or by the sid tree's. auditwheel repair fails when a wheel needs
# more, and the tag auditwheel show derives must be this one, so that a newer libc symbol cannot raise
# the floor unnoticed.
case $(uname -m) in
    x86_64 | i686) PLATFORM=manylinux_2_5_$(uname -m) ;;
    *) PLATFORM=manylinux_2_17_$(uname -m) ;;
esac
PLATFORM=${VOSTREL_WHEEL_PLATFORM:-$PLATFORM}

# The build tools for interpreter $1; prints the environment's directory.
tools_for() {
    local env want
    env=$TOOLS/$(python_version "$1")
    want=$(sha256sum requirements/dist.txt | cut -d' ' -f1)
    if [ "$(cat "$env/.stamp" 2>/dev/null)" != "$want" ]; then
        rm -rf "$env"
        "$1" -m venv "$env" >&2 || die "creating $env failed"
        "$env/bin/python" -m pip install --disable-pip-version-check --no-input -q -r requirements/dist.txt >&2 \
            || die "installing requirements/dist.txt into $env failed"
        printf '%s\n' "$want" >"$env/.stamp"
    fi
    printf '%s\n' "$env"
}

# A link command of the interpreter's configuration (LDSHARED, LDCXXSHARED) without its run paths; a
# variable the interpreter lacks falls back to LDSHARED.
without_run_path() {
    "$1" -c 'import re, sys, sysconfig
command = sysconfig.get_config_var(sys.argv[1]) or sysconfig.get_config_var("LDSHARED")
print(re.sub(r"\s*-Wl,-rpath[,=]\S+", "", command))' "$2"
}

# One job of run_per_python; it runs in a subshell of its own, where die ends the job only. Each step is
# checked explicitly: the shell ignores set -e in functions called as a condition.
build_wheel() {
    local py=$1 version tools src raw wheel
    version=$(python_version "$py")
    say "$version: building the wheel from $SDIST_NAME with $py"
    tools=$(tools_for "$py") || exit 1
    src=$WORK/src-$version
    raw=$WORK/raw-$version
    mkdir -p "$src" "$raw"
    tar -C "$src" -xzf "$OUT/$SDIST_NAME" || die "$version: unpacking the sdist failed"
    # An interpreter built with a shared library may link extensions with a run path to its own
    # directory; a wheel must not carry a path of the build machine, so the link command drops it.
    # The C++ link uses LDCXXSHARED where the interpreter defines it (3.13's setuptools does).
    local ldshared ldcxxshared
    ldshared=$(without_run_path "$py" LDSHARED) || die "$version: reading LDSHARED failed"
    ldcxxshared=$(without_run_path "$py" LDCXXSHARED) || die "$version: reading LDCXXSHARED failed"
    LDSHARED=$ldshared LDCXXSHARED=$ldcxxshared \
        "$tools/bin/python" -m build --wheel --outdir "$raw" "$src/${SDIST_NAME%.tar.gz}" \
        || die "$version: building the wheel failed"
    # auditwheel runs the patchelf of its environment.
    PATH=$tools/bin:$PATH "$tools/bin/python" -m auditwheel repair --plat "$PLATFORM" --wheel-dir "$OUT" "$raw"/*.whl \
        || die "$version: repairing the wheel to $PLATFORM failed"
    wheel=$(ls "$OUT"/*-"$(python_tag "$py")"-*manylinux*.whl) || die "$version: no manylinux wheel in $OUT"
    local shown
    shown=$("$tools/bin/python" -m auditwheel show "$wheel") || die "$version: auditwheel show failed"
    printf '%s\n' "$shown"
    # "... is consistent with the following platform tag: "manylinux_2_5_x86_64". ..." (the text wraps;
    # older releases say "This constrains the platform tag to ...").
    local floor
    floor=$(printf '%s\n' "$shown" | tr '\n' ' ' | sed -n 's/.*platform tag[^"]*"\([^"]*\)".*/\1/p')
    [ "$floor" = "$PLATFORM" ] || die "$version: auditwheel show gives the floor '$floor', not $PLATFORM"
    local check=$WORK/check-$version so
    "$tools/bin/python" -m zipfile -e "$wheel" "$check" || die "$version: unpacking the wheel failed"
    while IFS= read -r so; do
        [ -z "$("$tools/bin/patchelf" --print-rpath "$so")" ] || die "$version: $so keeps a run path"
    done < <(find "$check" -name '*.so')
    say "$version: $(basename "$wheel")"
}

# The sdist, with the build tools of interpreter $1.
build_sdist() {
    local tools
    tools=$(tools_for "$1") || exit 1
    "$tools/bin/python" -m build --sdist --outdir "$OUT" . >"$WORK/sdist.log" 2>&1 \
        || { cat "$WORK/sdist.log" >&2; die "the sdist failed"; }
}

# A job run again inside the sid tree (run_job): --job FUNCTION PYTHON.
if [ "${1:-}" = --job ]; then
    SDIST_NAME=$(cd "$OUT" && { ls -- *.tar.gz 2>/dev/null || true; })
    "$2" "$3"
    exit
fi

mkdir -p build
rm -rf "$WORK" "$OUT"
mkdir -p "$WORK" "$OUT"

first=$1
say "building the sdist with $first"
(run_job build_sdist "$first") || exit 1
SDIST_NAME=$(cd "$OUT" && ls -- *.tar.gz)

if ! run_per_python "$WORK/logs" build_wheel "$@"; then
    die "building a wheel failed (logs in $WORK/logs)"
fi
say "done:"
ls -l "$OUT" >&2
