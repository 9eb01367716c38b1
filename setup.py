"""Build of the native rule base module; the project's metadata is in pyproject.toml.

VOSTREL_WERROR=1 turns the project's own warnings into errors (CI does this).
VOSTREL_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer, VOSTREL_SANITIZE=thread with
ThreadSanitizer (for an interpreter built with it).
"""
import glob
import os
import sys
import warnings

from setuptools import Extension, setup

# setuptools before 68, the last line that runs on CPython 3.7, calls its [tool.setuptools] table in
# pyproject.toml beta on every build; it is the documented place for the package list all the same.
warnings.filterwarnings("ignore", message=r"Support for `\[tool\.setuptools\]` in `pyproject\.toml` is still \*beta\*")

ROOT = os.path.dirname(os.path.abspath(__file__))


def native_sources():
    return sorted(glob.glob(os.path.join("src", "*", "*.cpp")))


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
    elif os.environ.get("VOSTREL_SANITIZE") == "thread":
        args += ["-fsanitize=thread", "-fno-omit-frame-pointer", "-O1", "-g"]
    return args


def link_args():
    args = []
    if sys.platform.startswith("linux"):
        # Only the entry point is exported. The export list does it rather than -fvisibility=hidden: on 3.7,
        # PyMODINIT_FUNC carries no visibility of its own, and the sources carry no compiler attributes.
        args.append("-Wl,--version-script=" + os.path.join(ROOT, "src", "module", "exports.map"))
    if sys.platform != "win32" and os.environ.get("VOSTREL_SANITIZE") == "1":
        args.append("-fsanitize=address,undefined")
    elif sys.platform != "win32" and os.environ.get("VOSTREL_SANITIZE") == "thread":
        args.append("-fsanitize=thread")
    return args


def main():
    base = Extension(
        "vostrel.common.rules.base",
        sources=native_sources(),
        include_dirs=["src"],
        extra_compile_args=compile_args(),
        extra_link_args=link_args(),
        language="c++",
    )
    # Everything else about the distribution is in pyproject.toml.
    setup(ext_modules=[base])


# The test-only probe imports this file for its flags and sources.
if __name__ == "__main__":
    main()
