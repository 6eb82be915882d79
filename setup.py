"""The extension module pictureholders._core, built by the project's CMake rather than by setuptools.

PICTUREHOLDERS_BUILD_DIR names a CMake build folder to use (configured already or not); by default one below
build-pip/. CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs.
"""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

TOP = pathlib.Path(__file__).resolve().parent
BASE = TOP / "build-pip"


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(os.environ.get("PICTUREHOLDERS_BUILD_DIR") or BASE / "cmake").resolve()
        if not (build / "CMakeCache.txt").exists():
            subprocess.run(["cmake", "-S", str(TOP), "-B", str(build), "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                            "-DIE_BUILD_TESTS=OFF", f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "_core"], check=True)
        built = build / "python" / "pictureholders" / ("_core" + sysconfig.get_config_var("EXT_SUFFIX"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)


BASE.mkdir(exist_ok=True)
setup(ext_modules=[Extension("pictureholders._core", sources=[])], cmdclass={"build_ext": CMakeBuild},
      options={"build": {"build_base": str(BASE)}, "egg_info": {"egg_base": str(BASE)}})
