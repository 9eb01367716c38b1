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

# run_per_python LOGDIR FUNCTION PYTHON...: runs FUNCTION PYTHON (through run_job) for every interpreter, at most
# $VOSTREL_JOBS at a time (default: the number of cores; a build or a test run keeps about one core
# busy), each with its output in LOGDIR/X.Y.log, shown when the job ends. Fails when any job failed.
run_per_python() {
    local logdir=$1 fn=$2
    shift 2
    mkdir -p "$logdir"
    local jobs=${VOSTREL_JOBS:-$(nproc 2>/dev/null || echo 2)}
    local pids=() logs=() py failed=0 next=0 i
    for py in "$@"; do
        logs+=("$logdir/$(python_version "$py").log")
        run_job "$fn" "$py" "${JOB_ARGS[@]+"${JOB_ARGS[@]}"}" >"${logs[-1]}" 2>&1 &
        pids+=($!)
        # Oldest first: the jobs take about the same time.
        while [ $((${#pids[@]} - next)) -ge "$jobs" ]; do
            wait "${pids[$next]}" || failed=1
            cat "${logs[$next]}" >&2
            next=$((next + 1))
        done
    done
    for ((i = next; i < ${#pids[@]}; i++)); do
        wait "${pids[$i]}" || failed=1
        cat "${logs[$i]}" >&2
    done
    return "$failed"
}
