# shellcheck shell=bash
# Sourced by scripts/sid_tree.sh and scripts/build_python.sh, which both fetch from Debian's archive.
# Environment: VOSTREL_DEBIAN_MIRROR (default: the mirror of this machine's apt sources).

# The Debian mirror this machine's apt uses: the first URI of a deb822 source or a one-line entry that
# serves Debian's main archive (not its security archive).
debian_mirror() {
    if [ -n "${VOSTREL_DEBIAN_MIRROR:-}" ]; then
        printf '%s\n' "$VOSTREL_DEBIAN_MIRROR"
        return
    fi
    local uri
    uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | sed -n 's/^URIs:[[:space:]]*//p' | tr ' ' '\n' \
        | grep -E '/debian/?$' | head -1 || true)
    if [ -z "$uri" ]; then
        uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
            | sed -n 's/^deb[[:space:]]\+\(\[[^]]*\][[:space:]]\+\)\?\([^[:space:]]*\).*/\2/p' \
            | grep -E '/debian/?$' | head -1 || true)
    fi
    printf '%s\n' "${uri:-http://deb.debian.org/debian}"
}
