"""The native part of the Python package arcsift, built by CMake under setuptools (see
pyproject.toml). The version is the project's, from CMakeLists.txt.

The extension is the CMake target arcsift_python, configured in setuptools' build_temp for
the interpreter that runs the build, in release form and without the test suite; its
module file goes where setuptools puts an extension. Parallel jobs: `build_ext -j N`, else
CMAKE_BUILD_PARALLEL_LEVEL, else one per processor."""
import glob
import os
import re
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as file:
        found = re.search(r"project\(arcsift VERSION ([0-9.]+)", file.read())
    if found is None:
        raise RuntimeError("CMakeLists.txt names no project version")
    return found.group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        import pybind11

        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        configure = [
            "cmake", "-S", ROOT, "-B", build,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DARCSIFT_TESTS=OFF",
            "-DARCSIFT_PYTHON=ON",
            "-DPython3_EXECUTABLE=" + sys.executable,
            "-Dpybind11_DIR=" + pybind11.get_cmake_dir(),
        ]
        if shutil.which("ninja") and not os.path.exists(os.path.join(build, "CMakeCache.txt")):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = self.parallel or os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or os.cpu_count()
        subprocess.run(["cmake", "--build", build, "--target", "arcsift_python",
                        "--parallel", str(jobs)], check=True)
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        built = glob.glob(os.path.join(build, "python", "arcsift", "_arcsift*" + suffix))
        if len(built) != 1:
            raise RuntimeError("the build made no _arcsift%s" % suffix)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(built[0], target)


setup(
    version=project_version(),
    ext_modules=[Extension("arcsift._arcsift", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
