import os
import shutil
import subprocess
import sys

import pytest

import pictureholders as ph
from conftest import BUILD, TOP, picture


def test_the_installed_package_reads(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", str(BUILD), "--prefix", str(prefix)], check=True, capture_output=True)
    ph.write(tmp_path / "p.png", picture())
    site = prefix / "lib" / "python3" / "dist-packages"
    code = ("import sys, pictureholders as ph; assert ph.__file__.startswith(sys.argv[1]), ph.__file__; "
            "print(ph.read(sys.argv[2]).sum())")
    out = subprocess.run([sys.executable, "-c", code, str(site), str(tmp_path / "p.png")], cwd=tmp_path,
                         env={**os.environ, "PYTHONPATH": str(site)},
                         check=True, capture_output=True, text=True)
    assert int(out.stdout) == int(picture().sum())


def test_pip_installs_the_package_offline(tmp_path):
    # pip drives the project's CMake; the extension comes from this build's folder, so that the test does not
    # build the library a second time. No index: a step that wanted a download fails.
    listed = subprocess.run(["git", "-C", str(TOP), "ls-files", "-z"], capture_output=True)
    if listed.returncode != 0 or not shutil.which("cmake"):
        pytest.skip("needs a git checkout and CMake")
    source = tmp_path / "source"
    for name in listed.stdout.decode().split("\0"):
        if name and (TOP / name).is_file():
            (source / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(TOP / name, source / name)
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    env = {**os.environ, "PICTUREHOLDERS_BUILD_DIR": str(BUILD), "PIP_NO_INDEX": "1"}
    env.pop("PYTHONPATH", None)
    subprocess.run([str(venv / "bin" / "pip"), "install", "--no-build-isolation", "--no-deps", str(source)],
                   env=env, check=True, capture_output=True)
    ph.write(tmp_path / "p.png", picture())
    code = "import sys, pictureholders as ph; print(ph.__file__); print(ph.read(sys.argv[1]).sum())"
    out = subprocess.run([str(venv / "bin" / "python"), "-c", code, str(tmp_path / "p.png")], cwd=tmp_path, env=env,
                         check=True, capture_output=True, text=True).stdout.split()
    assert out[0].startswith(str(venv)) and int(out[1]) == int(picture().sum())
