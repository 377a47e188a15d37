"""Builds the qmapi package with pip, offline: the compiled module comes from
the project's CMake build (the library's objects linked in), the rest is
the pure-Python layer beside this file.

  python3 -m venv --system-site-packages venv
  venv/bin/pip install --no-index --no-build-isolation ./python
"""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


def project_version() -> str:
    """The version that project() gives in the top-level CMakeLists.txt, the
    one place it is written."""
    text = (HERE.parent / "CMakeLists.txt").read_text()
    found = re.search(r"project\(\s*qmapi\s+VERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not found:
        raise RuntimeError("no version in project() of " + str(HERE.parent / "CMakeLists.txt"))
    return found.group(1)


class CMakeBuild(build_ext):
    """Configures and builds the module target of the project's CMake build."""

    def build_extension(self, ext: Extension) -> None:
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(HERE.parent), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
            "-DQMAPI_BUILD_TESTS=OFF", "-DQMAPI_BUILD_BENCH=OFF", "-DQMAPI_BUILD_TOOLS=OFF",
            "-DQMAPI_BUILD_EXAMPLES=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        env = dict(os.environ)
        env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(configure, check=True, env=env)
        subprocess.run(["cmake", "--build", str(build), "--target", "qmapi_python_core"], check=True,
                       env=env)
        built = next((build / "python" / "qmapi").glob("_core*.so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    name="qmapi",
    version=project_version(),
    description="Administer firewalls from Python",
    packages=["qmapi"],
    package_dir={"qmapi": "qmapi"},
    package_data={"qmapi": ["py.typed", "*.pyi"]},
    ext_modules=[Extension("qmapi._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    zip_safe=False,
)
