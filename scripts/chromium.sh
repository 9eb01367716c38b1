#!/usr/bin/env bash
# Headless Chromium from Debian's packages, for the browser tests of the HTML report
# (tests/test_html_report.py, which skip without it). Does nothing where chromium is already on PATH;
# needs root (apt-get) otherwise. Measured here: 119 MB of packages (115 new), about a minute with the
# apt-get update.
set -euo pipefail
if command -v chromium >/dev/null 2>&1; then
    exit 0
fi
if [ "$(id -u)" != 0 ]; then
    echo "scripts/chromium.sh: installing chromium needs root (apt-get install chromium)" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq chromium >/dev/null
command -v chromium >/dev/null
