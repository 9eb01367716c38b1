"""The whole test suite against the installed wheel, as cibuildwheel's test step runs it on any platform:

    python scripts/installed_suite.py PROJECT_DIR [PYTEST ARGS...]

run by the interpreter of the environment the wheel is installed in. It installs the development pins of
PROJECT_DIR/requirements (the free-threaded ones on a free-threaded build, wheels only there), copies the
tests with the native sources and setup.py (the test-only probe is built from them) but without the
package into a scratch folder, builds the probe there and runs pytest with VOSTREL_TEST_INSTALLED=1, so
that tests/conftest.py refuses to start unless the module comes from the environment's site-packages:
what scripts/test_installed.sh does on Linux. Only the standard library is used, on Python 3.7 to 3.15.
"""
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile


def requirement_args(project):
    free_threaded = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
    args = ["--only-binary", ":all:"] if free_threaded else []
    for name in ("build.txt", "runtime.txt", "test.txt"):
        path = os.path.join(project, "requirements", name)
        special = os.path.join(project, "requirements", "free-threaded", name)
        args += ["-r", special if free_threaded and os.path.exists(special) else path]
    return args


def main(argv):
    if not argv:
        raise SystemExit(__doc__)
    project, pytest_args = os.path.abspath(argv[0]), argv[1:]
    subprocess.check_call([sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "--no-input",
                           "-q"] + requirement_args(project))
    work = tempfile.mkdtemp(prefix="vostrel-installed-")
    try:
        ignore = shutil.ignore_patterns("__pycache__", "*.so", "*.pyd", "*.o", "*.obj")
        for name in ("tests", "src"):
            shutil.copytree(os.path.join(project, name), os.path.join(work, name), ignore=ignore)
        os.makedirs(os.path.join(work, "bench"))
        shutil.copy(os.path.join(project, "setup.py"), work)
        shutil.copy(os.path.join(project, "bench", "baseline.py"), os.path.join(work, "bench"))
        subprocess.check_call([sys.executable, os.path.join("tests", "probe", "setup_probe.py"), "-q", "build_ext",
                               "--inplace"], cwd=work)
        env = dict(os.environ, VOSTREL_TEST_INSTALLED="1")
        rc = subprocess.call([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "tests"] + pytest_args,
                             cwd=work, env=env)
        if rc == 5:
            raise SystemExit("no test ran")
        return rc
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
