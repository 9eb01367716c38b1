#!/usr/bin/env bash
# The whole test suite against the extension built with AddressSanitizer and UndefinedBehaviorSanitizer,
# or with VOSTREL_SANITIZE=thread with ThreadSanitizer.
#
# The build happens in a copy of the tree, so the normal in-place build is left alone. For ASan and
# UBSan the interpreter is the ordinary one, with the sanitizer runtimes preloaded, and objects are
# allocated with malloc instead of the interpreter's own allocator, so that AddressSanitizer sees a use
# of a released object too (on a free-threaded build, which has only mimalloc, its debug hooks). ThreadSanitizer needs an interpreter built with it (a free-threaded one,
# scripts/build_python.sh 3.14t --thread-sanitizer), which links its runtime itself; the interpreter's
# own suppression file (share/tsan/ of its prefix) leaves out the races known in the interpreter. Every
# report, from the test process or from any interpreter a test starts, is written to a log file; any
# such file fails the run, whatever the tests said.
#
#   scripts/sanitize.sh [PYTEST ARGS...]     (./dev sanitize [--thread] runs it inside the project's environment)
#
# Environment: PYTHON_BIN (default .venv/bin/python), VOSTREL_SANITIZE (1, the default, or thread),
# VOSTREL_SANITIZE_KEEP=1 keeps the copy.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY=${PYTHON_BIN:-$ROOT/.venv/bin/python}
case $PY in
    /*) ;;
    *) PY=$(cd "$(dirname "$PY")" && pwd)/$(basename "$PY") ;;   # the copy is built from another directory
esac
CXX_BIN=${CXX:-g++}

say() { printf 'sanitize: %s\n' "$*" >&2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/vostrel-sanitize.XXXXXX")
cleanup() {
    if [ "${VOSTREL_SANITIZE_KEEP:-}" = 1 ]; then
        say "copy kept in $WORK"
    else
        rm -rf "$WORK"
    fi
}
trap cleanup EXIT

TREE=$WORK/tree
REPORTS=$WORK/reports
mkdir -p "$TREE" "$REPORTS"

# Sources, package and tests; no build results, environments or caches.
tar -C "$ROOT" -cf - \
    --exclude=./.git --exclude='./.venv*' --exclude=./build --exclude=./dist --exclude='*.so' \
    --exclude=__pycache__ --exclude=.pytest_cache --exclude=.hypothesis --exclude='*.egg-info' \
    --exclude=./bench/results . | tar -C "$TREE" -xf -

MODE=${VOSTREL_SANITIZE:-1}
case $MODE in
    1)
        asan=$("$CXX_BIN" -print-file-name=libasan.so)
        ubsan=$("$CXX_BIN" -print-file-name=libubsan.so)
        for lib in "$asan" "$ubsan"; do
            [ -e "$lib" ] || { say "sanitizer runtime $lib not found"; exit 1; }
        done
        ;;
    thread)
        suppressions=$("$PY" -c 'import os, sys; print(os.path.join(sys.base_prefix, "share", "tsan", "suppressions_free_threading.txt"))')
        [ -f "$suppressions" ] || { say "$PY is not an interpreter of scripts/build_python.sh --thread-sanitizer (no $suppressions)"; exit 1; }
        ;;
    *) say "VOSTREL_SANITIZE=$MODE: 1 or thread"; exit 2 ;;
esac

cd "$TREE"
say "building with VOSTREL_SANITIZE=$MODE in $TREE"
export VOSTREL_SANITIZE=$MODE
"$PY" setup.py -q build_ext --inplace
if [ -f tests/probe/setup_probe.py ]; then
    "$PY" tests/probe/setup_probe.py -q build_ext --inplace
fi

if [ "$MODE" = thread ]; then
    # Each report leaves a log file and sets the exit status; the run goes on, so that one run shows
    # every report.
    export TSAN_OPTIONS="suppressions=$suppressions:halt_on_error=0:exitcode=86:second_deadlock_stack=1:log_path=$REPORTS/tsan"
else
    export LD_PRELOAD="$asan $ubsan"
    # A free-threaded build has no other allocator than mimalloc: there its debug hooks, which fill freed
    # blocks, stand in for AddressSanitizer's view of a released object.
    if "$PY" -c 'import sys, sysconfig; sys.exit(0 if sysconfig.get_config_var("Py_GIL_DISABLED") else 1)'; then
        export PYTHONMALLOC=mimalloc_debug
    else
        export PYTHONMALLOC=malloc
    fi
    # Leak reports would be the interpreter's own (it frees little at exit); everything else aborts the
    # process that sees it and leaves a log file behind.
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:exitcode=86:log_path=$REPORTS/asan"
    export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:exitcode=86:log_path=$REPORTS/ubsan"
fi
# No byte-code caches written into the copy by the test processes.
export PYTHONDONTWRITEBYTECODE=1

where=$("$PY" -c 'import vostrel.common.rules.base as b; print(b.__file__)')
case $where in
    "$TREE"/*) ;;
    *) say "the sanitized build is not the one imported: $where"; exit 1 ;;
esac

# Test paths among the arguments, relative to the repository root, replace "tests" (as in ./dev test).
targets=(tests)
for arg in "$@"; do
    if [[ $arg != -* && -e ${arg%%::*} ]]; then
        targets=()
        break
    fi
done
set +e
"$PY" -m pytest -p no:cacheprovider "${targets[@]}" "$@" 2>&1 | tee "$WORK/pytest.log"
rc=${PIPESTATUS[0]}
set -e

reports=$(find "$REPORTS" -type f | sort)
if [ -n "$reports" ]; then
    say "sanitizer reports:"
    for f in $reports; do
        printf '==== %s\n' "$(basename "$f")" >&2
        cat "$f" >&2
    done
    say "FAILED: $(printf '%s\n' "$reports" | wc -l) sanitizer report(s)"
    exit 1
fi
summary=$(grep -E '[0-9]+ (passed|failed|errors?)' "$WORK/pytest.log" | tail -1 | tr -d '=' | sed 's/^ *//; s/ *$//' || true)
if [ "$rc" -ne 0 ]; then
    say "tests failed under the sanitizers (exit $rc): $summary"
    exit "$rc"
fi
say "no sanitizer report; $summary"
