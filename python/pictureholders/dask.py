"""Dask over pictureholders: a folder of pictures as one lazy array, and conversions as a bag.

Both build task graphs of plain calls into the package, so they run on whatever scheduler computes them: the
threads of this process (reads release the interpreter lock), a distributed.LocalCluster, or any Dask cluster
whose workers can import pictureholders and see the files.
"""
import glob
import os
from concurrent.futures import ThreadPoolExecutor

import dask
import dask.array as da
import dask.bag as db
import numpy as np

import pictureholders as ph


def _paths(paths_or_glob):
    if isinstance(paths_or_glob, (str, os.PathLike)):
        pattern = os.fspath(paths_or_glob)
        paths = sorted(glob.glob(pattern))
        if not paths:
            raise FileNotFoundError("no file matches " + pattern)
        return paths
    paths = [os.fspath(p) for p in paths_or_glob]
    if not paths:
        raise ValueError("no files given")
    return paths


def _read_chunk(path, frame, native, shape, dtype):
    a = ph.read(path, frame=frame, native=native)
    if a.shape != shape or a.dtype != dtype:
        raise ValueError(f"{path}: {a.shape} {a.dtype} in a stack of {shape} {dtype}")
    return a[np.newaxis]


def read_stack(paths_or_glob, frame=0, native=False, channels=None, dtype=None):
    """The pictures of many files as one lazy N x H x W x C dask.array, one chunk per file.

    Heights and widths come from info(), which decodes no pixels; they must be equal. The channels and the
    sample type are those of the first file, decoded once here unless channels and dtype are both given. A
    file that decodes to another layout fails its chunk with a ValueError naming it.
    """
    paths = _paths(paths_or_glob)
    with ThreadPoolExecutor() as pool:
        infos = list(pool.map(lambda p: ph.info(p, frame), paths))
    size = (infos[0]["Height"], infos[0]["Width"])
    for path, i in zip(paths, infos):
        if (i["Height"], i["Width"]) != size:
            raise ValueError(f"{path} is {i['Width']} x {i['Height']}, the stack {size[1]} x {size[0]}")
    if channels is None or dtype is None:
        first = ph.read(paths[0], frame=frame, native=native)
        channels, dtype = first.shape[2], first.dtype
    shape, dtype = (*size, channels), np.dtype(dtype)
    read = dask.delayed(_read_chunk, pure=True)
    return da.stack([da.from_delayed(read(p, frame, native, shape, dtype), (1, *shape), dtype=dtype)[0]
                     for p in paths])


def _convert_one(job, to, frame, options):
    source, output, refused = job
    error = refused or ph.convert(source, output, to, frame, **options)
    return {"source": source, "output": output, "error": error}


def convert(paths_or_glob, outdir, to, frame=0, npartitions=None, **options):
    """A dask.bag of conversions of the files into outdir, in the format to ("png", "tiff", ...).

    Each output is outdir/NAME.EXT, the input's name with the writer's extension; computing the bag gives one
    {"source", "output", "error"} record per file, error None or the reason (a file that cannot be read, or a
    second input whose output name is taken). Options as for pictureholders.write.
    """
    paths = _paths(paths_or_glob)
    ext = ph.extension(to)
    taken, jobs = {}, []
    for p in paths:
        out = os.path.join(os.fspath(outdir), os.path.splitext(os.path.basename(p))[0] + ext)
        jobs.append((p, out, f"its output {out} is that of {taken[out]}" if out in taken else None))
        taken.setdefault(out, p)
    bag = db.from_sequence(jobs, npartitions=npartitions or min(len(jobs), 100))
    return bag.map(_convert_one, to, frame, options)
