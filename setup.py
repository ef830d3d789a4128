# `pip install --no-build-isolation .`: the Python module, built by CMake from Debian's
# packages (no network), with the bundled patch set inside the package.
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

SOURCE = os.path.dirname(os.path.abspath(__file__))


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = os.path.join(SOURCE, "build-pip", "cmake")
        subprocess.check_call(["cmake", "-S", SOURCE, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                               "-DORVASTEL_TESTS=OFF", "-DORVASTEL_BENCH=OFF", f"-DPython3_EXECUTABLE={sys.executable}"])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(4, os.cpu_count() or 1)))
        subprocess.check_call(["cmake", "--build", build, "--target", "orvastel_python", "-j", jobs])
        built = os.path.join(build, "python", "orvastel")
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(built, os.path.basename(target)), target)
        patches = os.path.join(os.path.dirname(target), "patches")
        shutil.rmtree(patches, ignore_errors=True)
        shutil.copytree(os.path.join(build, "data", "patches"), patches)


setup(
    name="orvastel",
    version="0.1.0",
    description="Render MIDI files with GF1 patches into NumPy arrays and WAV files, exactly as orvastel-render does",
    packages=["orvastel"],
    package_dir={"": "python"},
    package_data={"orvastel": ["__init__.pyi", "py.typed"]},
    ext_modules=[Extension("orvastel._orvastel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"dask": ["dask", "distributed"]},
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
    zip_safe=False,
)
