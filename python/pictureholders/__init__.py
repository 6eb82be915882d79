"""Pictures as NumPy arrays, read and written by the picture holders library.

    import pictureholders as ph
    a = ph.read("photo.jpg")            # H x W x C, uint8 (uint16, float32 with native=True)
    ph.info("scan.tif")                 # what the file says, without decoding its pixels
    for page in ph.frames("fax.tif"): ...
    ph.write("out.png", a)

Reads and writes release the interpreter lock, so threads decode in parallel.
"""
import os

from . import _core
from ._core import DecodeError, LimitError, formats

__all__ = ["read", "info", "frames", "formats", "write", "convert", "DecodeError", "LimitError"]


def _source(source):
    """A path or bytes-like object as is; a file object's remaining bytes."""
    if isinstance(source, (str, os.PathLike)) or not hasattr(source, "read"):
        return source
    return source.read()


def _reader_settings(options):
    unknown = set(options) - {"width", "height"}
    if unknown:
        raise TypeError("unknown reader option(s): " + ", ".join(sorted(unknown)) + " (known: width, height)")
    return options


def read(source, frame=0, native=False, max_pixels=None, **reader_options):
    """The picture of a file (a path, bytes, or a file object) as an H x W x C array.

    C is 1 (grey), 2 (grey and alpha), 3 (RGB) or 4 (RGB and alpha). Palette, CMYK and Lab pictures come as
    RGB. Without native the readers give their display forms (mostly 8-bit RGB); with native the file's own
    samples: 16-bit grey and RGB as uint16, float grey as float32.
    frame: the frame or page of a file of several. max_pixels: refuse pictures of more pixels (LimitError).
    Reader options: width, height (metafiles: the size to render at).
    Raises DecodeError with the reader's reason when the file cannot be read.
    """
    return _core.read(_source(source), frame, native, max_pixels or 0, **_reader_settings(reader_options))


def info(source, frame=0, max_pixels=None):
    """What the file says of a picture, without decoding it: the fields of `iedecode info`.

    FileType, Format, Width, Height, BitsPerSample, SamplesPerPixel, DpiX and DpiY (when the file states a
    resolution), ImageIndex, ImageCount, then the format's own fields ("JPEG_ColorSpace", "TIFF_Compression",
    ...), an icon file's "Entries", a layered document's "Layers" and the metadata the file holds ("EXIF_Make",
    "ICC_Description", ...). A file that states no resolution has none here, nor in what write() makes.
    """
    return _core.info(_source(source), frame, max_pixels or 0)


def frames(source, native=False, max_pixels=None, **reader_options):
    """The frames or pages of a file, one array each."""
    data = _source(source)
    for i in range(info(data)["ImageCount"]):
        yield read(data, i, native, max_pixels, **reader_options)


def write(path, array, to=None, **options):
    """Writes an H x W (x C) array of uint8 or uint16 samples (or float32 grey) to a file.

    The format is that of the extension, or to ("png", "jpeg", "tiff", ...). Options: quality (1-100), lossless,
    depth (8 or 16), subsampling ("444", "422", "420"), progressive, compression (for TIFF: "lzw", "deflate",
    ...), metadata. The file is complete or absent: a failure never leaves half a file nor replaces an
    existing one.
    """
    _core.write(os.fsdecode(path), array, to or "", **options)


def convert(source, output, to=None, frame=0, **options):
    """Reads a file and writes it in another format, keeping its depth, alpha, resolution, profile and metadata
    where the format can hold them.

    Returns None, or the reason the read or the write failed. Options as for write.
    """
    return _core.convert(os.fsdecode(source), os.fsdecode(output), to or "", frame, **options)


def extension(to):
    """The extension, dot included, that files of the writer get (".png")."""
    return _core.extension(to)
