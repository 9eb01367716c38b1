"""Build of the native rule base module.

VOSTREL_WERROR=1 turns the project's own warnings into errors (CI does this).
VOSTREL_SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
"""
import glob
import os
import sys

from setuptools import Extension, setup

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
    return args


def link_args():
    if sys.platform != "win32" and os.environ.get("VOSTREL_SANITIZE") == "1":
        return ["-fsanitize=address,undefined"]
    return []


def main():
    base = Extension(
        "vostrel.common.rules.base",
        sources=native_sources(),
        include_dirs=["src"],
        extra_compile_args=compile_args(),
        extra_link_args=link_args(),
        language="c++",
    )
    setup(
        name="vostrel-rules-base",
        version="0.1.0",
        description="Native base class of data rules evaluated against pandas data frames",
        packages=["vostrel", "vostrel.common", "vostrel.common.rules"],
        package_data={"vostrel.common.rules": ["base.pyi", "py.typed"]},
        ext_modules=[base],
        python_requires=">=3.7,<3.14",
        # Ranges that every supported interpreter can satisfy: 3.7's last releases are the lower bounds.
        install_requires=["pandas>=1.3.5,<4", "numpy>=1.21.6,<3"],
        zip_safe=False,
    )


# The test-only probe imports this file for its flags and sources.
if __name__ == "__main__":
    main()
