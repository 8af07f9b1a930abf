"""The package as pip users get it: from a clean clone of the committed tree, in a venv made
from this interpreter with --system-site-packages, with no package index (pip wheel and
pip install, both --no-build-isolation), then its metadata, its files, python -m arcsift
and pip uninstall."""
import os
import shutil
import subprocess
import sys
import zipfile

import pytest

from conftest import ROOT

EXAMPLE = os.path.join(ROOT, "examples", "contact.bplist")


def version_of_project():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as file:
        for line in file:
            if line.startswith("project(arcsift VERSION "):
                return line.split()[2]
    raise AssertionError("no project version")


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    if shutil.which("git") is None or not os.path.exists(os.path.join(ROOT, ".git")):
        pytest.skip("not a git checkout")
    place = tmp_path_factory.mktemp("package")
    clone = place / "checkout"
    head = subprocess.run(["git", "-C", ROOT, "rev-parse", "HEAD"], check=True,
                          capture_output=True, text=True).stdout.strip()
    subprocess.run(["git", "clone", "--quiet", "--no-checkout", ROOT, str(clone)], check=True)
    subprocess.run(["git", "-C", str(clone), "checkout", "--quiet", head], check=True)
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(place / "venv")],
                   check=True)
    environment = {key: value for key, value in os.environ.items()
                   if not key.startswith(("PYTHON", "PIP_"))}
    environment.update(PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1",
                       CMAKE_BUILD_PARALLEL_LEVEL=str(min(6, os.cpu_count() or 1)))
    python = str(place / "venv" / "bin" / "python")

    def run(*arguments, check=True):
        done = subprocess.run([python, *arguments], cwd=str(place), env=environment,
                              capture_output=True, text=True)
        if check and done.returncode != 0:
            raise AssertionError("%s: status %d\n%s%s" % (" ".join(arguments), done.returncode,
                                                           done.stdout, done.stderr))
        return done

    run("-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", str(place / "wheels"),
        str(clone))
    run("-m", "pip", "install", "--no-build-isolation", str(clone))
    return place, run


def test_the_wheel_holds_the_package_and_its_types(venv):
    place, _ = venv
    wheels = list((place / "wheels").glob("arcsift-*.whl"))
    assert [wheel.name.split("-")[1] for wheel in wheels] == [version_of_project()]
    names = zipfile.ZipFile(wheels[0]).namelist()
    for name in ("arcsift/__init__.py", "arcsift/__init__.pyi", "arcsift/py.typed",
                 "arcsift/__main__.py", "arcsift/_plain.py"):
        assert name in names
    assert any(name.startswith("arcsift/_arcsift.") and name.endswith(".so") for name in names)


def test_the_installed_package_has_its_metadata_and_decodes(venv):
    place, run = venv
    done = run("-c", "import arcsift, importlib.metadata, sys; "
               "print(importlib.metadata.version('arcsift')); print(arcsift.__version__); "
               "print(arcsift.__file__.startswith(sys.prefix)); "
               "print(arcsift.load(sys.argv[1])['root']['name'])", EXAMPLE)
    assert done.stdout.split("\n")[:4] == [version_of_project(), version_of_project(), "True",
                                           "Ada Byron"]


def test_python_m_arcsift_runs_from_the_installed_package(venv):
    _, run = venv
    done = run("-m", "arcsift", EXAMPLE)
    assert done.stdout.startswith('{"root":{"$class":"Contact","$id":1,')


def test_pip_uninstall_removes_it(venv):
    _, run = venv
    run("-m", "pip", "uninstall", "--yes", "arcsift")
    done = run("-c", "import arcsift", check=False)
    assert done.returncode != 0 and "No module named 'arcsift'" in done.stderr
