"""python -m vostrel.common.rules: the command line (see vostrel.common.rules.cli)."""
from vostrel.common.rules.cli import run

if __name__ == "__main__":
    run()
