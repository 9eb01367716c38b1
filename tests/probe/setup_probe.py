"""Build of the test-only extension `_probe`, which exposes the rule module's internal operations to the tests.

It is compiled from tests/probe/probe.cpp and every native source of the module, with the module's own flags
(VOSTREL_WERROR, VOSTREL_SANITIZE as in setup.py), and lands next to this file:

    python tests/probe/setup_probe.py build_ext --inplace -q

Nothing of it is installed or shipped.
"""
import glob
import importlib.util
import os

from setuptools import Extension, setup

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def module_build():
    """The module's own setup.py, for its flags and source list (its setup() runs only as a script)."""
    spec = importlib.util.spec_from_file_location("module_setup", os.path.join(ROOT, "setup.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# Paths relative to the repository root, where the build runs whatever the caller's directory.
os.chdir(ROOT)
build = module_build()
headers = sorted(glob.glob(os.path.join("src", "*", "*.h")))

probe = Extension(
    "_probe",
    sources=[os.path.join("tests", "probe", "probe.cpp")] + build.native_sources(),
    depends=headers,
    include_dirs=["src"],
    extra_compile_args=build.compile_args(),
    extra_link_args=build.link_args(),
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
