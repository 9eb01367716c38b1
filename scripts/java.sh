#!/usr/bin/env bash
# A Java runtime for Spark (the Spark tests, the benchmark of the engines): nothing to do when one runs
# ($JAVA_HOME/bin/java, or java on PATH); else Debian's openjdk-17-jre-headless is installed, which needs
# root. Exits non-zero, saying why, when there is none and none could be installed.
set -euo pipefail

say() { printf 'java: %s\n' "$*" >&2; }

runs() { [ -n "$1" ] && "$1" -version >/dev/null 2>&1; }

if runs "${JAVA_HOME:+$JAVA_HOME/bin/java}" || runs "$(command -v java || true)"; then
    exit 0
fi
PACKAGE=openjdk-17-jre-headless
if [ "$(id -u)" != 0 ]; then
    say "no Java runtime, and installing $PACKAGE needs root: sudo apt-get install $PACKAGE"
    exit 1
fi
if ! command -v apt-get >/dev/null 2>&1; then
    say "no Java runtime, and no apt-get to install $PACKAGE with: install a Java 17 runtime"
    exit 1
fi
say "no Java runtime: installing $PACKAGE"
export DEBIAN_FRONTEND=noninteractive
# Debian's headless JREs configure the alternatives of man pages that slim images leave out.
mkdir -p /usr/share/man/man1
apt-get update -qq >&2 || { say "apt-get update failed"; exit 1; }
apt-get install -y -qq --no-install-recommends "$PACKAGE" >&2 || { say "installing $PACKAGE failed"; exit 1; }
runs "$(command -v java || true)" || { say "$PACKAGE is installed, but java does not run"; exit 1; }
say "$(java -version 2>&1 | head -n 1)"
