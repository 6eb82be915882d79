"""Made pictures of every format the library reads, and the C++ decode of each through iedecode."""
import os
import pathlib
import shutil
import struct
import subprocess
import zlib

import numpy as np
import pytest

import pictureholders as ph

TOP = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(ph.__file__).resolve().parents[2]
IEDECODE = BUILD / "tools" / "iedecode"
EXTRA = TOP / "tests" / "data" / "extra"


def corpus_dir():
    """The public test files the build was pointed at (IE_CORPUS_DIR), by default ../shared/corpus."""
    cache = BUILD / "CMakeCache.txt"
    for line in cache.read_text().splitlines() if cache.exists() else []:
        if line.startswith("IE_CORPUS_DIR:"):
            return pathlib.Path(line.split("=", 1)[1])
    return TOP.parent / "shared" / "corpus"


CORPUS = corpus_dir()

# Worker processes of the Dask tests import the package the way this process did.
os.environ["PYTHONPATH"] = os.pathsep.join(
    p for p in [str(pathlib.Path(ph.__file__).parents[1]), os.environ.get("PYTHONPATH")] if p)


def picture(h=23, w=37, c=3, dtype=np.uint8):
    """A deterministic picture with gradients in every channel and a few sharp edges."""
    y, x = np.mgrid[0:h, 0:w]
    top = np.iinfo(dtype).max
    chans = [(x * 7 + y * 3 + k * 50) % 256 for k in range(c)]
    a = np.stack(chans, axis=2).astype(np.float64) / 255
    a[(x // 5 + y // 4) % 2 == 0, 0] = 1
    return np.round(a * top).astype(dtype)


def bmp_dib(rgba):
    """A 32-bit bottom-up device-independent bitmap with an AND mask, as icon and cursor entries hold it."""
    h, w, _ = rgba.shape
    rows = rgba[::-1][:, :, [2, 1, 0, 3]].tobytes()
    mask = b"\0" * (((w + 31) // 32) * 4 * h)
    return struct.pack("<IiiHHIIiiII", 40, w, 2 * h, 1, 32, 0, len(rows) + len(mask), 0, 0, 0, 0) + rows + mask


def icon(rgba, kind):
    h, w, _ = rgba.shape
    dib = bmp_dib(rgba)
    hot = (1, 2) if kind == 2 else (1, 32)
    return struct.pack("<HHH", 0, kind, 1) + struct.pack("<BBBBHHII", w, h, 0, 0, *hot, len(dib), 22) + dib


def tga(rgb):
    h, w, _ = rgb.shape
    return struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, w, h, 24, 0) + rgb[::-1][:, :, ::-1].tobytes()


def farbfeld(rgba16):
    h, w, _ = rgba16.shape
    return b"farbfeld" + struct.pack(">II", w, h) + rgba16.astype(">u2").tobytes()


def qoi(rgba):
    """Every pixel as a full RGBA chunk, the simplest stream the format allows."""
    h, w, _ = rgba.shape
    body = b"".join(b"\xff" + bytes(p) for p in rgba.reshape(-1, 4))
    return b"qoif" + struct.pack(">IIBB", w, h, 4, 0) + body + b"\0" * 7 + b"\1"


def png(pixels, bits, colour_type, palette=None, trns=None):
    """A PNG of packed rows (filter 0): palette (type 3) or grey (type 0) samples of 1 to 8 bits."""
    h, w = pixels.shape
    per_byte = 8 // bits
    packed = np.zeros((h, (w + per_byte - 1) // per_byte), np.uint8)
    for x in range(w):
        packed[:, x // per_byte] |= (pixels[:, x] << (8 - bits * (x % per_byte + 1))).astype(np.uint8)
    rows = b"".join(b"\0" + r.tobytes() for r in packed)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, bits, colour_type, 0, 0, 0))
    if palette is not None:
        out += chunk(b"PLTE", palette.astype(np.uint8).tobytes())
    if trns is not None:
        out += chunk(b"tRNS", trns)
    return out + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def wmf():
    """A placeable metafile: a blue rectangle on the background, 40 x 30 units at 96 units an inch."""
    records = [
        struct.pack("<IHHBBBBH", 7, 0x02FC, 0, 0, 0, 255, 0, 0),  # brush: solid blue
        struct.pack("<IHH", 4, 0x012D, 0),                        # select it
        struct.pack("<IHhhhh", 7, 0x041B, 25, 30, 5, 4),          # rectangle bottom, right, top, left
        struct.pack("<IH", 3, 0),
    ]
    body = b"".join(records)
    header = struct.pack("<HHHIHIH", 1, 9, 0x300, (18 + len(body)) // 2, 1, 7, 0)
    placeable = struct.pack("<IHhhhhHI", 0x9AC6CDD7, 0, 0, 0, 40, 30, 96, 0)
    checksum = 0
    for (word,) in struct.iter_unpack("<H", placeable[:20]):
        checksum ^= word
    return placeable + struct.pack("<H", checksum) + header + body


def emf():
    """An enhanced metafile of 40 x 30 device pixels: a red ellipse."""
    records = [
        struct.pack("<IIIIBBBBI", 39, 24, 1, 0, 255, 0, 0, 0, 0),  # brush 1: solid red
        struct.pack("<III", 37, 12, 1),
        struct.pack("<IIiiii", 42, 24, 4, 3, 36, 27),  # ellipse
        struct.pack("<IIIII", 14, 20, 0, 16, 20),
    ]
    body = b"".join(records)
    size = 88 + len(body)
    header = struct.pack("<II4i4iIIIIHHIIIiiii", 1, 88, 0, 0, 39, 29, 0, 0, 1058, 794, 0x464D4520, 0x10000, size,
                         len(records) + 1, 2, 0, 0, 0, 0, 1000, 1000, 264, 264)
    return header + body


# Tools run without the sanitizer runtime that this interpreter may have preloaded.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run(*args):
    return subprocess.run([str(a) for a in args], check=True, capture_output=True, env=TOOL_ENV)


@pytest.fixture(scope="session")
def made(tmp_path_factory):
    """{format name: [files]}: pictures of each readable format, made by the library's writers or small builders."""
    d = tmp_path_factory.mktemp("made")
    rgb, rgba = picture(), picture(c=4)
    files = {}

    def add(fmt, name, data=None):
        p = d / name
        if data is not None:
            p.write_bytes(data)
        files.setdefault(fmt, []).append(p)

    for fmt, name in [("TIFF Image", "rgb.tif"), ("GIF Image", "rgb.gif"), ("JPEG Image", "rgb.jpg"),
                      ("Windows Bitmap", "rgb.bmp"), ("Portable Network Graphics", "rgb.png"),
                      ("Portable Pixmap", "rgb.ppm")]:
        ph.write(d / name, rgb)
        add(fmt, name)
    ph.write(d / "rgba.png", rgba)
    add("Portable Network Graphics", "rgba.png")
    ph.write(d / "grey.jpg", picture(c=1))
    add("JPEG Image", "grey.jpg")
    # Palette pictures of 8 and 1 bits, and grey with a transparent grey: their own ways to the RGB rows.
    indices = picture(c=1)[:, :, 0]
    palette = np.stack([np.arange(256), 255 - np.arange(256), np.arange(256) * 7 % 256], axis=1)
    add("Portable Network Graphics", "palette8.png", png(indices, 8, 3, palette))
    add("Portable Network Graphics", "palette1.png", png(indices & 1, 1, 3, np.array([[200, 30, 5], [10, 90, 250]])))
    add("Portable Network Graphics", "grey-trns.png", png(indices, 8, 0, trns=struct.pack(">H", indices[0, 0])))
    ph.write(d / "grey16.png", picture(c=1, dtype=np.uint16))
    add("Portable Network Graphics", "grey16.png")
    ph.write(d / "rgb16.tif", picture(dtype=np.uint16))
    add("TIFF Image", "rgb16.tif")
    ph.write(d / "float.tif", picture(c=1, dtype=np.uint16).astype(np.float32) / 65535)
    add("TIFF Image", "float.tif")
    ph.write(d / "greya.tif", picture(c=2))
    add("TIFF Image", "greya.tif")
    add("Windows Icon", "rgba.ico", icon(rgba, 1))
    add("Windows Cursor", "rgba.cur", icon(rgba, 2))
    add("Targa Image", "rgb.tga", tga(rgb))
    add("farbfeld", "rgba.ff", farbfeld(picture(c=4, dtype=np.uint16)))
    add("Quite OK Image", "rgba.qoi", qoi(rgba))
    add("Windows Metafile", "rect.wmf", wmf())
    add("Enhanced Metafile", "ellipse.emf", emf())
    for fmt, name in [("PaintBrush", "planes4.pcx"), ("PaintBrush", "rgb24.pcx"), ("Multipage PCX", "pages.dcx"),
                      ("Wireless Bitmap", "nine.wbmp")]:
        shutil.copy(EXTRA / name, d / name)
        add(fmt, name)
    if shutil.which("opj_compress"):
        for fmt, name in [("JPEG2000", "rgb.jp2"), ("JPEG2000 Code Stream", "rgb.j2k")]:
            run("opj_compress", "-n", "3", "-i", d / "rgb.ppm", "-o", d / name)
            add(fmt, name)
    if shutil.which("img2dcm"):
        run("img2dcm", "-i", "BMP", d / "rgb.bmp", d / "rgb.dcm")
        add("DICOM Medical Image", "rgb.dcm")
    if shutil.which("convert"):
        run("convert", d / "rgba.png", d / "rgba.psd")
        add("Photoshop PSD", "rgba.psd")
    # Every other format whose extension names a writer too.
    for f in ph.formats():
        if f["read"] and f["name"] not in files:
            name = "rgb." + f["extensions"][0].lower()
            try:
                ph.write(d / name, rgb)
            except (ValueError, RuntimeError):  # no writer, or not in this build
                continue
            add(f["name"], name)
    return files


def read_pam(data):
    """The samples of a PAM file as an H x W x C array (16-bit samples big-endian in the file)."""
    head, _, rest = data.partition(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in head.splitlines()[1:])
    w, h, c, top = (int(fields[k]) for k in (b"WIDTH", b"HEIGHT", b"DEPTH", b"MAXVAL"))
    dtype = np.dtype(">u2") if top > 255 else np.dtype(np.uint8)
    return np.frombuffer(rest, dtype, h * w * c).reshape(h, w, c).astype(dtype.newbyteorder("="))


def cpp_decode(path, tmp_path, *options):
    """The picture as the C++ side decodes it: the canonical PAM of `iedecode convert`."""
    out = tmp_path / (pathlib.Path(str(path)).name.replace(":", "_") + ".pam")
    run(IEDECODE, "convert", *options, path, out)
    return read_pam(out.read_bytes())


def as_read(tool, a):
    """The tool's samples in the array's channels: iedecode writes grey as grey where the reader gives RGB."""
    if tool.ndim == 3 and a.ndim == 3 and tool.shape[2] in (1, 2) and a.shape[2] == tool.shape[2] + 2:
        return np.concatenate([tool[:, :, :1]] * 3 + [tool[:, :, 1:]], axis=2)
    return tool


def iedecode_reason(path, tmp_path):
    """The reason iedecode gives for a file it cannot read."""
    r = subprocess.run([str(IEDECODE), "convert", str(path), str(tmp_path / "failed.pam")], capture_output=True,
                       text=True, env=TOOL_ENV)
    assert r.returncode == 1, r.stderr
    return r.stderr.splitlines()[0].split(": ", 2)[2]


def crc(a):
    return zlib.crc32(np.ascontiguousarray(a).tobytes())
