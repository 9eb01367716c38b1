"""The whole test suite against the installed package: the one implementation, which cibuildwheel's test step
runs on any platform and scripts/test_installed.sh (./dev test-installed) runs for each wheel on Linux:

    python scripts/installed_suite.py PROJECT_DIR [--work DIR] [PYTEST ARGS...]

run by the interpreter of the environment the package is installed in. It installs the development pins of
PROJECT_DIR/requirements that the tests need (scripts/pins.py chooses them), copies the tests (with the
Python copy of the class and the recursions they measure) and the native sources with setup.py, from which
the test-only probe is built, but not the package, into DIR (default: a scratch folder, removed afterwards),
builds the probe there and runs pytest with VOSTREL_TEST_INSTALLED=1, so that tests/conftest.py refuses to
start unless the module comes from the environment's site-packages. A run in which no test ran fails. Only
the standard library is used, on every supported version.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import pins

# What the copy holds: everything the suite imports or builds, and nothing of the package's own sources.
COPIED = ("tests", "src")
IGNORED = shutil.ignore_patterns("__pycache__", "*.so", "*.pyd", "*.o", "*.obj", ".pytest_cache", ".hypothesis")


def copy_tree(project, work):
    for name in COPIED:
        shutil.copytree(os.path.join(project, name), os.path.join(work, name), ignore=IGNORED)
    shutil.copy(os.path.join(project, "setup.py"), work)
    if os.path.exists(os.path.join(work, "vostrel")):
        raise SystemExit("installed suite: the copy holds the package's sources")


def build_probe(work):
    proc = subprocess.run([sys.executable, os.path.join("tests", "probe", "setup_probe.py"), "-q", "build_ext",
                           "--inplace", "-j", "2"], cwd=work, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True)
    if proc.returncode != 0:
        sys.stderr.write(proc.stdout)
        raise SystemExit("installed suite: building the test probe failed")


def module_location(work):
    """Where the module imports from, run from the copy (which holds no package)."""
    return subprocess.check_output([sys.executable, "-c", "import vostrel.common.rules.base as m; print(m.__file__)"],
                                   cwd=work, universal_newlines=True).strip()


def run_suite(work, pytest_args):
    print("installed suite: testing {}".format(module_location(work)), file=sys.stderr, flush=True)
    env = dict(os.environ, VOSTREL_TEST_INSTALLED="1")
    rc = subprocess.call([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "tests"] + pytest_args,
                         cwd=work, env=env)
    if rc == 5:
        raise SystemExit("installed suite: no test ran")
    return rc


def main(argv):
    if not argv or argv[0].startswith("-"):
        raise SystemExit(__doc__)
    project, rest = os.path.abspath(argv[0]), argv[1:]
    work = None
    if rest[:1] == ["--work"]:
        if len(rest) < 2:
            raise SystemExit(__doc__)
        work, rest = os.path.abspath(rest[1]), rest[2:]
    subprocess.check_call([sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                           "-q"] + pins.pip_args(["build", "runtime", "test"], project))
    scratch = work is None
    if scratch:
        work = tempfile.mkdtemp(prefix="vostrel-installed-")
    elif os.path.exists(work):
        shutil.rmtree(work)
    try:
        copy_tree(project, work)
        build_probe(work)
        return run_suite(work, rest)
    finally:
        if scratch:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
