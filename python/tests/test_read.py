import gc
import io
import json
import math
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import pictureholders as ph
from conftest import CORPUS, IEDECODE, TOOL_ENV, as_read, cpp_decode, crc, iedecode_reason, picture, read_pam

READABLE = [f["name"] for f in ph.formats() if f["read"]]


@pytest.mark.parametrize("fmt", READABLE)
def test_arrays_equal_the_cpp_decode(fmt, made, tmp_path):
    if fmt not in made:
        pytest.skip(f"no file of {fmt} is made here")
    for path in made[fmt]:
        assert ph.info(path)["Format"] == fmt
        a = ph.read(path, native=True)
        assert a.ndim == 3 and a.dtype in (np.uint8, np.uint16, np.float32), path
        a = as_dump(a)
        ref = as_read(cpp_decode(path, tmp_path), a)  # the file's own samples, as native reads give them
        assert a.shape == ref.shape and a.dtype == ref.dtype, path
        assert crc(a) == crc(ref), path
        assert_display_form(ph.read(path), a, path)


def as_dump(a):
    """Float grey as the canonical dump gives it: 16 bits, rounded, NaN and below 0 as 0."""
    if a.dtype != np.float32:
        return a
    return np.floor(np.nan_to_num(np.clip(a.astype(np.float64), 0, 1), nan=0) * 65535 + 0.5).astype(np.uint16)


def assert_display_form(display, own, path):
    """The display form: 8-bit samples, those of the file's own 8-bit ones, with grey as RGB."""
    assert display.dtype == np.uint8 and display.shape[:2] == own.shape[:2], path
    if own.dtype != np.uint8 or display.shape[2] == own.shape[2] == 1:  # 16 bits; one-bit grey stays grey
        return
    if own.shape[2] <= 2:
        own = np.concatenate([own[:, :, :1]] * 3 + [own[:, :, 1:]], axis=2)
    assert crc(display) == crc(own), path


def test_corpus_pictures_equal_the_cpp_decode(tmp_path):
    # The JPEG, PNG and TIFF files of the public suites, each of the ways their rows take to the array.
    files = [p for d in ("jpeg", "png", "tiff") for p in sorted((CORPUS / d).rglob("*")) if p.is_file()
             and p.suffix.lower() in (".jpg", ".jpeg", ".png", ".tif", ".tiff")]
    if not files:
        pytest.skip(f"no corpus at {CORPUS}")
    out = tmp_path / "pam"
    out.mkdir()
    # The C++ decode of every file at once; the failures are listed, the rest written.
    subprocess.run([str(IEDECODE), "convert", "-j", "4", "--outdir", str(out), "--to", "pam", *map(str, files)],
                   capture_output=True, env=TOOL_ENV)
    read = 0
    for path in files:
        pam = out / (path.stem + ".pam")
        if not pam.exists() or sum(1 for p in files if p.stem == path.stem) > 1:
            continue
        own = as_dump(ph.read(path, native=True))
        assert crc(own) == crc(as_read(read_pam(pam.read_bytes()), own)), path
        assert_display_form(ph.read(path), own, path)
        read += 1
    assert read > len(files) // 2


def test_samples_as_the_picture_holds_them(made):
    d = {p.name: p for ps in made.values() for p in ps}
    assert np.array_equal(ph.read(d["rgb.png"]), picture())
    assert np.array_equal(ph.read(d["rgba.png"]), picture(c=4))
    greya = ph.read(d["greya.tif"], native=True)  # grey with alpha comes as RGB with alpha
    assert np.array_equal(greya[:, :, [0, 3]], picture(c=2)) and (greya[:, :, :3] == greya[:, :, :1]).all()
    assert np.array_equal(ph.read(d["grey16.png"], native=True), picture(c=1, dtype=np.uint16))
    assert np.array_equal(ph.read(d["rgb16.tif"], native=True), picture(dtype=np.uint16))
    f = ph.read(d["float.tif"], native=True)
    assert f.dtype == np.float32 and np.array_equal(f, picture(c=1, dtype=np.uint16).astype(np.float32) / 65535)
    assert ph.read(d["grey16.png"]).dtype == np.uint8


def test_paths_bytes_and_file_objects_read_alike(made):
    path = made["Portable Network Graphics"][1]
    data = path.read_bytes()
    a = ph.read(path)
    for source in (str(path), data, bytearray(data), memoryview(data), io.BytesIO(data), open(path, "rb")):
        assert np.array_equal(ph.read(source), a)
    assert ph.info(data) == ph.info(path)


def test_array_outlives_everything_that_made_it(made):
    a = ph.read(made["TIFF Image"][0])
    expected = a.copy()
    gc.collect()
    view = a[1:, 2:]
    del a
    gc.collect()
    assert np.array_equal(view, expected[1:, 2:])


def test_grey_and_rgb_pictures_are_not_copied(tmp_path):
    for a in (picture(c=1), picture(), picture(c=1, dtype=np.uint16)):
        ph.write(tmp_path / "p.tif", a)
        b = ph.read(tmp_path / "p.tif", native=True)
        assert not b.flags.owndata and not b.base.__class__ is np.ndarray
        assert np.array_equal(b, a)


def test_frames_are_the_pages(made, tmp_path):
    dcx = made["Multipage PCX"][0]
    pages = list(ph.frames(dcx))
    assert len(pages) == ph.info(dcx)["ImageCount"] == 3
    for i, page in enumerate(pages):
        assert crc(page) == crc(as_read(cpp_decode(f"{dcx}::{i}", tmp_path), page))
        assert np.array_equal(ph.read(dcx, frame=i), page)
    with pytest.raises(ph.DecodeError, match="there is no frame 3"):
        ph.read(dcx, frame=3)


def damaged(made, tmp_path):
    png = made["Portable Network Graphics"][0].read_bytes()
    cases = {"text": b"not a picture at all", "png-cut": png[: len(png) // 2], "png-header-only": png[:33]}
    paths = {}
    for name, data in cases.items():
        paths[name] = tmp_path / name
        paths[name].write_bytes(data)
    return paths


def test_failures_carry_the_readers_reason(made, tmp_path):
    for name, path in damaged(made, tmp_path).items():
        with pytest.raises(ph.DecodeError) as e:
            ph.read(path)
        assert not isinstance(e.value, ph.LimitError)
        # iedecode names the format before a reason that does not
        theirs, ours = iedecode_reason(path, tmp_path), str(e.value)
        assert theirs == ours or theirs.endswith(" " + ours), name
    with pytest.raises(ph.DecodeError, match="format not recognised"):
        ph.read(b"not a picture")
    with pytest.raises(ph.DecodeError, match="No such file"):
        ph.read(tmp_path / "missing.png")
    with pytest.raises(TypeError):
        ph.read(42)
    with pytest.raises(TypeError, match="unknown reader option"):
        ph.read(made["Windows Metafile"][0], colour="red")


def test_info_reads_no_pixels(made, tmp_path):
    cut = damaged(made, tmp_path)["png-cut"]
    i = ph.info(cut)
    assert (i["Width"], i["Height"], i["Format"]) == (37, 23, "Portable Network Graphics")
    with pytest.raises(ph.DecodeError):
        ph.read(cut)


def same(ours, theirs):
    """Equal values, real numbers to the ten digits of iedecode's JSON."""
    if isinstance(theirs, dict):
        return isinstance(ours, dict) and ours.keys() == theirs.keys() and all(same(ours[k], theirs[k]) for k in ours)
    if isinstance(theirs, list):
        return isinstance(ours, list) and len(ours) == len(theirs) and all(map(same, ours, theirs))
    if isinstance(theirs, float) or isinstance(ours, float):
        return math.isclose(ours, theirs, rel_tol=1e-9)
    return type(ours) is type(theirs) and ours == theirs


def test_info_is_what_iedecode_info_says(made):
    paths = [p for ps in made.values() for p in ps]
    lines = subprocess.run([str(IEDECODE), "info", *map(str, paths)], capture_output=True, text=True,
                           env=TOOL_ENV).stdout.splitlines()
    assert len(lines) == len(paths)
    for path, line in zip(paths, lines):
        theirs = json.loads(line)
        assert theirs.pop("File") == str(path) and theirs.pop("Loaded") is True
        ours = ph.info(path)
        assert same(ours, theirs), (path, ours, theirs)


def test_limits(made):
    path = made["Portable Network Graphics"][0]
    assert ph.read(path, max_pixels=37 * 23).shape == (23, 37, 3)
    with pytest.raises(ph.LimitError, match="needs more than the limit of 850 pixels"):
        ph.read(path, max_pixels=850)
    # A header that declares a huge picture from a few bytes is refused before anything is allocated.
    bomb = bytearray(path.read_bytes()[:33])
    bomb[16:24] = (60000).to_bytes(4, "big") * 2
    with pytest.raises(ph.DecodeError):
        ph.read(bytes(bomb))


def test_metafiles_render_at_the_size_asked(made):
    wmf = made["Windows Metafile"][0]
    assert ph.read(wmf, width=80).shape[1] == 80


def test_threads_decode_alike(made):
    paths = [p for ps in made.values() for p in ps] * 4
    expected = [crc(ph.read(p)) for p in paths]
    barrier = threading.Barrier(8)

    def decode(p):
        barrier.wait() if paths.index(p) < 8 else None
        return crc(ph.read(p))

    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(decode, paths)) == expected


def test_a_fresh_interpreter_decodes_on_threads_first(made):
    # The first reads of a process, all at once: what is set up on first use must not need the lock that
    # another thread holds.
    paths = [str(p) for ps in made.values() for p in ps]
    code = ("import sys, pictureholders as ph; from concurrent.futures import ThreadPoolExecutor as P; "
            "print(sum(a.size for a in P(8).map(lambda p: ph.read(p, native=True), sys.argv[1:])))")
    out = subprocess.run([sys.executable, "-c", code, *paths], capture_output=True, text=True, timeout=60,
                         check=True)
    assert int(out.stdout) == sum(ph.read(p, native=True).size for p in paths)
