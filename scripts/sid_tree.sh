#!/usr/bin/env bash
# The CPython versions that python-versions.txt takes from Debian's development suite (sid, 3.14 and 3.15
# today): a minimal Debian tree holding those interpreters, their headers and venv, a C++ compiler and the
# Java runtime of the Spark tests (Debian's openjdk-17-jre-headless), made once with debootstrap under the
# user's cache and entered with chroot. Needs root (debootstrap, mount, chroot).
#
#   scripts/sid_tree.sh make            make the tree unless it is there (about a minute, 810 MB)
#   scripts/sid_tree.sh path            print the tree's directory (made first if missing)
#   scripts/sid_tree.sh run CMD [ARG...]
#                                       run CMD inside the tree, in the current directory, which must be
#                                       inside the repository (bind-mounted at the same path)
#
# A run happens in a mount namespace of its own (unshare), in which /proc, /sys, /dev and the repository
# are mounted into the tree; the mounts vanish with the namespace when the command ends, however it ends,
# so runs sharing the tree never see or undo each other's mounts and nothing is left mounted on the host.
# The host's resolver configuration, CA bundle and /etc/pip.conf are copied in before each run, so that
# pip inside reaches the same package index as outside.
#
# The tree is made in DIR.partial and renamed to DIR only once complete, under a lock, so a run that was
# cut short leaves nothing that looks usable, and two runs on a fresh machine make it once.
# Environment: VOSTREL_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/vostrel), VOSTREL_DEBIAN_MIRROR
# (default: the mirror of this machine's apt sources).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE=${VOSTREL_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vostrel}
# The versions of python-versions.txt whose source is sid.
SID_VERSIONS=()
while read -r _version _source _; do
    case $_version in '' | '#'*) continue ;; esac
    [ "$_source" != sid ] || SID_VERSIONS+=("$_version")
done <"$ROOT/python-versions.txt"
# Changing the list makes another tree: its name carries the list's hash.
PACKAGES=
for _version in "${SID_VERSIONS[@]}"; do
    PACKAGES+=python$_version,python$_version-dev,python$_version-venv,
done
PACKAGES+=g++,ca-certificates,openjdk-17-jre-headless
TREE=$CACHE/sid-$(printf '%s' "$PACKAGES" | sha256sum | cut -c1-12)
STAMP=$TREE/.vostrel-complete

say() { printf 'sid-tree: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

need_root() {
    [ "$(id -u)" = 0 ] || die "making and entering the Debian sid tree needs root (debootstrap, mount, chroot)"
}

# shellcheck source=scripts/debian_mirror.sh
. "$ROOT/scripts/debian_mirror.sh"

# Mount points below directory $1, deepest first (as /proc/self/mountinfo shows them in this namespace).
mounts_below() {
    awk -v d="$1" '$5 == d || index($5, d "/") == 1 { print $5 }' /proc/self/mountinfo | sort -r
}

# Removes a half-made tree. debootstrap mounts /proc and /sys into its target while it installs; a
# killed run can leave them, and rm must never walk into a mount.
remove_partial() {
    local dir=$1 m
    [ -e "$dir" ] || return 0
    for m in $(mounts_below "$dir"); do
        umount -l "$m" || die "cannot unmount $m; remove $dir by hand"
    done
    [ -z "$(mounts_below "$dir")" ] || die "$dir still has mounts; remove it by hand"
    rm -rf --one-file-system "$dir"
}

make_tree() {
    [ -f "$STAMP" ] && return 0
    need_root
    mkdir -p "$CACHE"
    exec 8>"$CACHE/sid.lock"
    flock 8
    if [ -f "$STAMP" ]; then    # made by the run that held the lock
        exec 8>&-
        return 0
    fi
    if ! command -v debootstrap >/dev/null 2>&1; then
        say "installing debootstrap"
        { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap; } >&2 \
            || die "apt-get install debootstrap failed"
    fi
    local partial=$TREE.partial mirror start
    remove_partial "$partial"
    remove_partial "$TREE"      # a tree without its stamp is not trusted either
    mirror=$(debian_mirror)
    say "making a Debian sid tree in $TREE from $mirror (once; about a minute and 810 MB)"
    start=$(date +%s)
    if ! debootstrap --variant=minbase --include="$PACKAGES" sid "$partial" "$mirror" >"$CACHE/sid-debootstrap.log" 2>&1; then
        tail -n 30 "$CACHE/sid-debootstrap.log" >&2
        remove_partial "$partial"
        die "debootstrap failed (log: $CACHE/sid-debootstrap.log)"
    fi
    # Left mounted by debootstrap on some hosts.
    local m
    for m in $(mounts_below "$partial"); do umount -l "$m"; done
    # No daemons may start inside; nothing inside needs the package lists again.
    rm -rf "$partial"/var/cache/apt/archives/*.deb "$partial"/var/lib/apt/lists/*_Packages
    local version
    for version in "${SID_VERSIONS[@]}"; do
        if ! chroot "$partial" "/usr/bin/python$version" -c 'import venv, ensurepip, sysconfig'; then
            remove_partial "$partial"
            die "the tree's python$version does not work"
        fi
    done
    # shellcheck disable=SC2016 # dpkg-query's own fields
    printf 'made %s from %s in %ss: %s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$mirror" "$(($(date +%s) - start))" \
        "$(chroot "$partial" dpkg-query -W -f '${Package}=${Version} ' "${SID_VERSIONS[@]/#/python}" g++)" \
        >"$partial/.vostrel-complete"
    mv "$partial" "$TREE"
    say "made in $(($(date +%s) - start))s: $(cat "$STAMP")"
    exec 8>&-
}

# Copies a host file into the tree, unless it is missing on the host.
copy_in() {
    local src=$1
    [ -e "$src" ] || return 0
    mkdir -p "$TREE$(dirname "$src")"
    # Through a temporary name: another run may be reading it right now.
    cp -L "$src" "$TREE$src.vostrel-$$" && mv -f "$TREE$src.vostrel-$$" "$TREE$src"
}

run_in_tree() {
    [ $# -gt 0 ] || die "usage: scripts/sid_tree.sh run CMD [ARG...]"
    need_root
    make_tree
    case $PWD/ in
        "$ROOT"/*) ;;
        *) die "run from inside the repository ($ROOT), not $PWD" ;;
    esac
    copy_in /etc/resolv.conf
    copy_in /etc/ssl/certs/ca-certificates.crt
    copy_in /etc/pip.conf
    # The shared folder beside the repository (the release tarballs) is visible at the same place too.
    local shared
    shared=$(cd "$ROOT/.." && pwd)/shared
    # The namespace's mounts go away with it. The inner shell gets the paths as arguments.
    # shellcheck disable=SC2016 # the inner shell's script, expanded there
    exec unshare --mount --propagation private -- /bin/bash -c '
set -e
tree=$1 root=$2 shared=$3 cwd=$4
shift 4
mount -t proc proc "$tree/proc"
mount -t sysfs sysfs "$tree/sys"
mount --rbind /dev "$tree/dev"
mkdir -p "$tree$root"
mount --bind "$root" "$tree$root"
if [ -d "$shared" ]; then
    mkdir -p "$tree$shared"
    mount --bind -o ro "$shared" "$tree$shared" 2>/dev/null || mount --bind "$shared" "$tree$shared"
fi
exec chroot "$tree" /usr/bin/env -u PYENV_ROOT -u PYENV_VERSION -u JAVA_HOME \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root VOSTREL_IN_SID_TREE=1 \
    /bin/bash -c "cd \"\$1\" && shift && exec \"\$@\"" bash "$cwd" "$@"
' bash "$TREE" "$ROOT" "$shared" "$PWD" "$@"
}

case "${1:-}" in
    make) make_tree ;;
    path) make_tree && printf '%s\n' "$TREE" ;;
    run) shift && run_in_tree "$@" ;;
    *) die "usage: scripts/sid_tree.sh make | path | run CMD [ARG...]" ;;
esac
