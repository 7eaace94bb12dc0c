"""Builds prtraxium: its extension and generated modules come from CMake (python/CMakeLists.txt),
which builds the library from this repository's sources with Debian's pybind11. Nothing is
downloaded.

    /usr/bin/python3 -m venv --system-site-packages .venv
    .venv/bin/pip install --no-build-isolation ./python
"""
import os
import re
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
# The library's version, as its CMake project names it.
VERSION = re.search(r"project\(PrTRAXIUMctl VERSION ([0-9.]+)",
                    (HERE.parent / "CMakeLists.txt").read_text()).group(1)


class CMakeBuild(build_ext):
    """Configures python/ with CMake and builds the package folder into build_lib."""

    def build_extension(self, ext: Extension) -> None:
        package_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = Path(self.build_temp).resolve() / "cmake"
        build_dir.mkdir(parents=True, exist_ok=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "4")
        subprocess.run(["cmake", "-S", str(HERE), "-B", str(build_dir),
                        "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython_EXECUTABLE={sys.executable}",
                        f"-DTRAX_PY_PACKAGE_DIR={package_dir}"], check=True)
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "prtraxium",
                        "-j", jobs], check=True)


setup(
    name="prtraxium",
    version=VERSION,
    description="Time-and-attendance and access-control terminals driven from asyncio",
    python_requires=">=3.9",
    packages=["prtraxium"],
    package_data={"prtraxium": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("prtraxium._prtraxium", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    zip_safe=False,
)
