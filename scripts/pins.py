"""The development pins an interpreter's environment installs: the one place that chooses them.

    python scripts/pins.py files [NAME...]     the requirement files, one a line (relative to the project)
    python scripts/pins.py options             the pip options of every install into the environment
    python scripts/pins.py pip [NAME...]       the pip arguments that install the files (options, -r FILE ...)
    python scripts/pins.py pinning PACKAGE VERSION...
                                               the VERSIONs (3.X, 3.Xt) whose environments pin PACKAGE

run by the interpreter whose environment they are for. NAME is a file name of requirements/ without .txt
(build, runtime, test, ...); without any, every requirements/*.txt. A free-threaded build takes the file of
the same name in requirements/free-threaded/ where there is one (no environment marker tells the two builds
apart), and installs wheels only: pip would build pandas and numpy from their sources. ./dev,
scripts/test_installed.sh and scripts/installed_suite.py take the pins from here. Only the standard library
is used, on every supported version.
"""
import glob
import operator
import os
import re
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


COMPARISONS = {"<": operator.lt, "<=": operator.le, "==": operator.eq, "!=": operator.ne, ">=": operator.ge,
               ">": operator.gt}
CLAUSE = re.compile(r'^python_version\s*(<=|>=|==|!=|<|>)\s*"(\d+(?:\.\d+)*)"$')


def marker_holds(marker, version):
    """Whether an environment marker of the requirement files (python_version clauses joined by "and", the only
    kind they use) holds for CPython `version` ("3.X")."""
    if not marker.strip():
        return True
    have = tuple(int(p) for p in version.split("."))
    for clause in marker.split(" and "):
        match = CLAUSE.match(clause.strip())
        if not match:
            raise SystemExit("pins: cannot read the marker {!r}".format(marker))
        want = tuple(int(p) for p in match.group(2).split("."))
        if not COMPARISONS[match.group(1)](have, want):
            return False
    return True


def pinning(package, versions, project=PROJECT):
    """The versions among `versions` ("3.X", "3.Xt" for a free-threaded build) whose requirement files pin
    `package`, read without running their interpreters."""
    name = re.compile(r"^{}\s*(?:\[[^\]]*\])?\s*==".format(re.escape(package)), re.I)
    found = []
    for version in versions:
        for path in glob.glob(os.path.join(project, "requirements", "*.txt")):
            special = os.path.join(project, "requirements", "free-threaded", os.path.basename(path))
            if version.endswith("t") and os.path.exists(special):
                path = special
            with open(path) as f:
                lines = [line.split("#")[0].strip() for line in f]
            if any(name.match(line) and marker_holds(line.partition(";")[2], version.rstrip("t"))
                   for line in lines):
                found.append(version)
                break
    return found


def main(argv):
    commands = {"files": files, "options": lambda names: options(), "pip": pip_args,
                "pinning": lambda args: pinning(args[0], args[1:]) if args else main([])}
    if not argv or argv[0] not in commands:
        raise SystemExit(__doc__)
    for line in commands[argv[0]](argv[1:]):
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
