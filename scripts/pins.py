"""The development pins an interpreter's environment installs: the one place that chooses them.

    python scripts/pins.py files [NAME...]     the requirement files, one a line (relative to the project)
    python scripts/pins.py options             the pip options of every install into the environment
    python scripts/pins.py pip [NAME...]       the pip arguments that install the files (options, -r FILE ...)

run by the interpreter whose environment they are for. NAME is a file name of requirements/ without .txt
(build, runtime, test, ...); without any, every requirements/*.txt. A free-threaded build takes the file of
the same name in requirements/free-threaded/ where there is one (no environment marker tells the two builds
apart), and installs wheels only: pip would build pandas and numpy from their sources. ./dev,
scripts/test_installed.sh and scripts/installed_suite.py take the pins from here. Only the standard library
is used, on Python 3.7 to 3.15.
"""
import glob
import os
import sys
import sysconfig

PROJECT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_threaded():
    return bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


def files(names=None, project=PROJECT):
    """The requirement files for `names` (default: every requirements/*.txt), relative to `project`."""
    if not names:
        names = sorted(os.path.basename(p)[:-len(".txt")]
                       for p in glob.glob(os.path.join(project, "requirements", "*.txt")))
    chosen = []
    for name in names:
        path = os.path.join("requirements", name + ".txt")
        special = os.path.join("requirements", "free-threaded", name + ".txt")
        if free_threaded() and os.path.exists(os.path.join(project, special)):
            path = special
        if not os.path.exists(os.path.join(project, path)):
            raise SystemExit("pins: no requirement file {}".format(path))
        chosen.append(path)
    return chosen


def options():
    """The pip options of every install into this interpreter's environments."""
    return ["--only-binary", ":all:"] if free_threaded() else []


def pip_args(names=None, project=PROJECT):
    """options() and -r PATH for each file, the paths absolute."""
    args = options()
    for path in files(names, project):
        args += ["-r", os.path.join(project, path)]
    return args


def main(argv):
    commands = {"files": files, "options": lambda names: options(), "pip": pip_args}
    if not argv or argv[0] not in commands:
        raise SystemExit(__doc__)
    for line in commands[argv[0]](argv[1:]):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
