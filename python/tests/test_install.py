import os
import subprocess
import sys

import pictureholders as ph
from conftest import BUILD, picture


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
