#!/usr/bin/env bash
# The test suite against the installed package: each wheel of dist/ goes into a fresh virtual environment
# of its interpreter, and the whole suite runs against it; the sdist is installed once, on its own, and
# imported.
#
#   scripts/test_installed.sh PYTHON... [-- PYTEST ARGS]   (./dev test-installed passes the interpreters;
#                                                          sid:PATH for one inside the sid tree)
#
# Each wheel's run is scripts/installed_suite.py, the installed-wheel suite that cibuildwheel's test step runs
# too: a copy of tests/ with the native sources and setup.py (the test-only probe is built from them) but no
# vostrel package, run with VOSTREL_TEST_INSTALLED=1, so that nothing can import the package from the
# sources and tests/conftest.py refuses to start unless the module comes from the environment's
# site-packages. The environments hold the development pins (scripts/pins.py), which the wheel's dependency
# ranges must accept. Work and logs: build/installed/.
# Environment: VOSTREL_JOBS (versions tested at once, default the number of cores).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
SAY_PREFIX=test-installed
# shellcheck source=scripts/per_python.sh
. scripts/per_python.sh

JOB_SCRIPT=$ROOT/scripts/test_installed.sh
PYTHONS=()
if [ "${1:-}" = --job ]; then    # a job run again inside the sid tree (run_job): --job FUNCTION PYTHON ARGS
    JOB=("$2" "$3")
    shift 3
fi
while [ $# -gt 0 ] && [ "$1" != -- ]; do
    PYTHONS+=("$1")
    shift
done
[ $# -gt 0 ] && shift
PYTEST_ARGS=("$@")
# What a job run inside the sid tree gets after its interpreter (see run_job).
JOB_ARGS=(-- "$@")
[ ${#PYTHONS[@]} -gt 0 ] || [ -n "${JOB:-}" ] || die "usage: scripts/test_installed.sh PYTHON... [-- PYTEST ARGS]"

DIST=$ROOT/dist
WORK=$ROOT/build/installed
PIP=(-m pip install --disable-pip-version-check --no-input -q)

# The one file of dist/ matching the glob $1.
one_file() {
    # shellcheck disable=SC2206 # $1 is a glob
    local found=("$DIST"/$1)
    if [ ${#found[@]} -ne 1 ] || [ ! -e "${found[0]}" ]; then
        die "expected one $1 in dist/ (./dev wheel), found: ${found[*]}"
    fi
    printf '%s\n' "${found[0]}"
}

# Checks that, run from directory $2, interpreter $1 imports the module from its own site-packages.
check_location() {
    (cd "$2" && "$1" -c '
import os, sys, sysconfig
import vostrel.common.rules.base as base
site = {os.path.realpath(sysconfig.get_paths()[k]) for k in ("purelib", "platlib")}
where = os.path.realpath(base.__file__)
print(where)
sys.exit(0 if any(where.startswith(s + os.sep) for s in site) else "not in site-packages: " + where)')
}

# A job of run_per_python (a subshell of its own: die ends this job only).
test_wheel() {
    local py=$1 version wheel dir venv tree
    version=$(python_version "$py")
    wheel=$(one_file "*-$(python_tag "$py")-*manylinux*.whl") || exit 1
    dir=$WORK/$version
    venv=$dir/venv/bin/python
    tree=$dir/tree
    rm -rf "$dir"
    mkdir -p "$dir"
    say "$version: installing $(basename "$wheel") into a fresh environment"
    "$py" -m venv "$dir/venv" || die "$version: creating the environment failed"
    # The wheel with the pins of the suite, so that the wheel's dependencies are the pinned releases.
    local pins
    pins=$("$venv" scripts/pins.py pip build runtime test) || die "$version: the environment does not run"
    # shellcheck disable=SC2086 # options and file names without blanks
    "$venv" "${PIP[@]}" $pins "$wheel" || die "$version: installing the wheel failed"
    local rc=0
    "$venv" scripts/installed_suite.py "$ROOT" --work "$tree" "${PYTEST_ARGS[@]}" || rc=$?
    [ "$rc" -eq 0 ] || die "$version: the tests failed against the installed wheel (exit $rc)"
    say "$version: passed against the installed wheel"
}

# The sdist, once: it must build on its own in a fresh environment, import from there, and carry every
# test file of the working tree.
test_sdist() {
    local py=$1 sdist dir venv
    sdist=$(one_file "*.tar.gz") || exit 1
    dir=$WORK/sdist
    venv=$dir/venv/bin/python
    rm -rf "$dir"
    mkdir -p "$dir"
    say "sdist: installing $(basename "$sdist") with $(python_version "$py")"
    "$py" -m venv "$dir/venv" || die "sdist: creating the environment failed"
    local runtime
    runtime=$("$venv" scripts/pins.py files runtime) || die "sdist: the environment does not run"
    "$venv" "${PIP[@]}" -c "$runtime" "$sdist" || die "sdist: installing it failed"
    check_location "$venv" "$dir" || die "sdist: the module is not the installed one"
    (cd "$dir" && "$venv" -c '
import pandas as pd
from vostrel.common.rules.base import GenericRule

class Positive(GenericRule):
    def get_children(self):
        return []
    def to_pd_str(self, df_name):
        return df_name + "[\"x\"] > 0"
    def to_sql_str(self):
        return "\"x\" > 0"

assert list(Positive().filter(pd.DataFrame({"x": [1, -1, 2]}))["x"]) == [1, 2]
') || die "sdist: the installed module does not work"
    if git -C "$ROOT" rev-parse --git-dir >/dev/null 2>&1; then
        local name=${sdist##*/}
        name=${name%.tar.gz}
        local missing
        missing=$(comm -23 <(git -C "$ROOT" ls-files tests | sort) \
            <(tar -tzf "$sdist" | sed -n "s|^$name/||p" | sort)) || die "sdist: listing it failed"
        [ -z "$missing" ] || die "sdist: test files missing: $missing"
    fi
    say "sdist: builds on its own, imports from its environment and holds every test file"
}

if [ -n "${JOB:-}" ]; then
    "${JOB[@]}"
    exit
fi

mkdir -p "$WORK"
failed=0
# The sdist check runs beside the wheels' tests, in one of their VOSTREL_JOBS places while it builds.
(run_job test_sdist "${PYTHONS[0]}" "${JOB_ARGS[@]}" >"$WORK/sdist.log" 2>&1) &
sdist_pid=$!
run_per_python "$WORK/logs" test_wheel "${PYTHONS[@]}" || failed=1
wait "$sdist_pid" || failed=1
cat "$WORK/sdist.log" >&2
[ "$failed" -eq 0 ] || die "FAILED (logs in $WORK)"
say "every wheel passed its tests installed; the sdist installs on its own"
