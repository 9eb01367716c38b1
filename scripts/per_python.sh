# shellcheck shell=bash
# Shared by scripts/build_dist.sh and scripts/test_installed.sh (sourced): one job per interpreter.
#
# An interpreter is a path, or sid:PATH for the interpreter at PATH inside the Debian sid tree
# (scripts/sid_tree.sh): a job for that one runs inside the tree, as the calling script run again there
# with --job FUNCTION PATH ARGS (the script sets JOB_SCRIPT and handles --job).

say() { printf '%s: %s\n' "${SAY_PREFIX:-${0##*/}}" "$*" >&2; }
die() { say "$*"; exit 1; }

# "X.Y" of interpreter $1, with a t for a free-threaded build. A sid: interpreter is named by its path
# (/usr/bin/python3.X), which saves entering the tree.
python_version() {
    case $1 in
        sid:*) printf '%s\n' "${1##*/python}" ;;
        *) "$1" -c 'import sys, sysconfig
print("%d.%d" % sys.version_info[:2] + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))' ;;
    esac
}

# The interpreter and ABI tags of interpreter $1 as wheel file names carry them: cp37-cp37m,
# cp313-cp313, cp314-cp314t.
python_tag() {
    case $1 in
        sid:*) local v=${1##*/python} && printf 'cp%s-cp%s\n' "${v/./}" "${v/./}" ;;
        *) "$1" -c 'import sys; print("cp%d%d-cp%d%d%s" % (sys.version_info[:2] * 2 + (sys.abiflags,)))' ;;
    esac
}

# run_job FUNCTION PYTHON [ARGS...]: FUNCTION PYTHON ARGS here, or inside the sid tree for sid:PATH
# (run_per_python passes the array JOB_ARGS as ARGS, when the script sets it).
run_job() {
    local fn=$1 py=$2
    shift 2
    case $py in
        sid:*) bash "$ROOT/scripts/sid_tree.sh" run bash "$JOB_SCRIPT" --job "$fn" "${py#sid:}" "$@" ;;
        *) "$fn" "$py" "$@" ;;
    esac
}

# run_at_most LIMIT FUNCTION ARG...: FUNCTION ARG for every ARG, each as a background job of its own, started in
# the order given with at most LIMIT running at a time; returns once all have ended, failing when any failed.
# The one scheduler of the scripts (.ci/run's runs too); what a job prints is its own affair.
run_at_most() {
    local limit=$1 fn=$2
    shift 2
    local pids=() arg pid failed=0
    for arg in "$@"; do
        while [ "$(jobs -rp | wc -l)" -ge "$limit" ]; do
            wait -n || failed=1
        done
        "$fn" "$arg" &
        pids+=($!)
    done
    # The shell keeps the status of a job that wait -n reaped: each is read here once more.
    for pid in "${pids[@]}"; do
        wait "$pid" || failed=1
    done
    return "$failed"
}

# run_per_python LOGDIR FUNCTION PYTHON...: runs FUNCTION PYTHON (through run_job) for every interpreter, at most
# $VOSTREL_JOBS at a time (default: the number of cores; a build or a test run keeps about one core
# busy), each with its output in LOGDIR/X.Y.log, shown when the job ends. Fails when any job failed.
run_per_python() {
    PER_PYTHON_LOGS=$1 PER_PYTHON_FUNCTION=$2
    shift 2
    mkdir -p "$PER_PYTHON_LOGS"
    run_at_most "${VOSTREL_JOBS:-$(nproc 2>/dev/null || echo 2)}" per_python_job "$@"
}

# One job of run_per_python: its log, shown whole once the job ends.
per_python_job() {
    local py=$1 log rc=0
    log=$PER_PYTHON_LOGS/$(python_version "$py").log
    run_job "$PER_PYTHON_FUNCTION" "$py" "${JOB_ARGS[@]+"${JOB_ARGS[@]}"}" >"$log" 2>&1 || rc=$?
    cat "$log" >&2
    return "$rc"
}
