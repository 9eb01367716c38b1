# Shared by scripts/build_dist.sh and scripts/test_installed.sh (sourced): one job per interpreter.

say() { printf '%s: %s\n' "${SAY_PREFIX:-${0##*/}}" "$*" >&2; }
die() { say "$*"; exit 1; }

# "X.Y" of interpreter $1.
python_version() { "$1" -c 'import sys; print("%d.%d" % sys.version_info[:2])'; }

# The cpXY tag of interpreter $1, as wheel file names carry it.
python_tag() { "$1" -c 'import sys; print("cp%d%d" % sys.version_info[:2])'; }

# run_per_python LOGDIR FUNCTION PYTHON...: runs FUNCTION PYTHON for every interpreter, at most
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
        "$fn" "$py" >"${logs[-1]}" 2>&1 &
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
