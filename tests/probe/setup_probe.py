"""Build of the test-only extension `_probe`, which exposes the rule module's internal operations to the tests.

It is compiled from tests/probe/probe.cpp and every native source of the module, with the module's own flags
(VOSTREL_WERROR, VOSTREL_SANITIZE as in setup.py), and lands next to this file:

    python tests/probe/setup_probe.py build_ext --inplace -q

Nothing of it is installed or shipped.
"""
import glob
import os
import sys

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def compile_args():
    if sys.platform == "win32":
        args = ["/std:c++17", "/W4"]
        if os.environ.get("VOSTREL_WERROR") == "1":
            args.append("/WX")
        return args
    args = ["-std=c++17", "-Wall", "-Wextra", "-Wno-missing-field-initializers", "-fno-strict-aliasing"]
    if os.environ.get("VOSTREL_WERROR") == "1":
        args.append("-Werror")
    if os.environ.get("VOSTREL_SANITIZE") == "1":
        args += ["-fsanitize=address,undefined", "-fno-omit-frame-pointer", "-fno-sanitize-recover=undefined",
                 "-O1", "-g"]
    return args


def link_args():
    if sys.platform != "win32" and os.environ.get("VOSTREL_SANITIZE") == "1":
        return ["-fsanitize=address,undefined"]
    return []


# Paths relative to the repository root, where the build runs whatever the caller's directory.
os.chdir(ROOT)
module_sources = sorted(glob.glob(os.path.join("src", "*", "*.cpp")))
headers = sorted(glob.glob(os.path.join("src", "*", "*.h")))

probe = Extension(
    "_probe",
    sources=[os.path.join("tests", "probe", "probe.cpp")] + module_sources,
    depends=headers,
    include_dirs=["src"],
    extra_compile_args=compile_args(),
    extra_link_args=link_args(),
    language="c++",
)

setup(
    name="vostrel-rules-base-probe",
    version="0.0.0",
    # A top-level extension built in place goes to the directory of the root package: this one.
    package_dir={"": os.path.join("tests", "probe")},
    ext_modules=[probe],
    # Object files of their own, so that this build and the module's never share a stale object.
    options={"build_ext": {"build_temp": os.path.join("build", "probe")}},
    zip_safe=False,
)
