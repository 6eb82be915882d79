import os

import numpy as np
import pytest

import pictureholders as ph
from conftest import TOP, picture

LAYOUTS = [  # (array, format), read back in the file's own samples
    (picture(c=1), "png"),
    (picture(c=2), "png"),
    (picture(), "png"),
    (picture(c=4), "png"),
    (picture(c=1, dtype=np.uint16), "png"),
    (picture(dtype=np.uint16), "tiff"),
    (picture(c=4, dtype=np.uint16)[..., :3], "tiff"),  # not contiguous
    (picture(c=1, dtype=np.uint16).astype(np.float32) / 65535, "tiff"),
    (picture(), "bmp"),
    (picture(), "pnm"),
    (picture()[:, :, 0], "pgm"),  # H x W: grey
]


@pytest.mark.parametrize("array,to", LAYOUTS, ids=lambda v: getattr(v, "shape", v))
def test_written_arrays_read_back(array, to, tmp_path):
    path = tmp_path / ("out" + ph.extension(to))
    ph.write(path, array)
    back = ph.read(path, native=True)
    expected = array if array.ndim == 3 else array[:, :, np.newaxis]
    if back.shape[2] == expected.shape[2] + 2:  # a reader that gives grey as RGB
        expected = np.concatenate([expected[:, :, :1]] * 3 + [expected[:, :, 1:]], axis=2)
    assert np.array_equal(back, expected)


def test_writer_options_reach_the_writer(tmp_path):
    a = picture(h=64, w=64)
    sizes = {}
    for q in (10, 95):
        ph.write(tmp_path / f"q{q}.jpg", a, quality=q, subsampling="444")
        sizes[q] = os.path.getsize(tmp_path / f"q{q}.jpg")
        assert np.abs(ph.read(tmp_path / f"q{q}.jpg").astype(int) - a).mean() < (30 if q == 10 else 4)
    assert sizes[10] < sizes[95]
    ph.write(tmp_path / "p.webp", a, to="webp", lossless=True)
    assert (tmp_path / "p.webp").read_bytes()[8:12] == b"WEBP"


def test_refused_writes_leave_the_old_file(tmp_path):
    old = tmp_path / "old.png"
    ph.write(old, picture())
    before = old.read_bytes()
    with pytest.raises(TypeError):
        ph.write(old, picture().astype(np.int32))
    with pytest.raises(ValueError, match="unknown format 'xcf'"):
        ph.write(old, picture(), to="xcf")
    with pytest.raises(ValueError, match="no writer for the extension"):
        ph.write(tmp_path / "a.xyz", picture())
    with pytest.raises(ValueError):
        ph.write(old, np.zeros((4, 4, 5), np.uint8))
    with pytest.raises(ValueError, match="subsampling"):
        ph.write(tmp_path / "a.jpg", picture(), subsampling="411")
    with pytest.raises(RuntimeError):
        ph.write(tmp_path / "missing" / "a.png", picture())
    assert old.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["old.png"]


def test_convert_keeps_what_the_file_said(made, tmp_path):
    src = TOP / "tests" / "data" / "samples" / "red-green.bmp"  # it states a resolution
    out = tmp_path / "rgb.tif"
    assert ph.convert(src, out) is None
    assert np.array_equal(ph.read(out), ph.read(src))
    assert ph.info(out)["DpiX"] == ph.info(src)["DpiX"] > 0
    # A file that states none gets none, rather than a made-up one.
    assert ph.convert(made["Portable Network Graphics"][0], out) is None
    assert "DpiX" not in ph.info(out)
    assert "No such file" in ph.convert(tmp_path / "missing.png", tmp_path / "x.png")
    assert not (tmp_path / "x.png").exists()
