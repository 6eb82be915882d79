#!/usr/bin/env python3
"""Decoding many files into NumPy arrays: pictureholders beside Pillow and imageio in one process, then
pictureholders on 1, 4 and all cores through threads and through a distributed.LocalCluster (tasks of ten
files each).

    cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DIE_BUILD_TESTS=OFF
    ninja -C build-release _core
    PYTHONPATH=build-release/python /usr/bin/python3 bench/python_decode.py [--files 1000] [--size 512x384]

The files are made first (a third each JPEG, PNG and TIFF, written by Pillow), in a temporary folder that is
removed at the end. Rates are the median of --repeat runs, the decoders interleaved in each run; the speed-up
per core is the rate on N cores over N times the rate on one.
"""
import argparse
import io
import os
import statistics
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

import imageio
import numpy as np
from PIL import Image

import pictureholders as ph


def make_files(folder, count, w, h):
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:h, 0:w]
    files = []
    for i in range(count):
        # A smooth scene with edges and some noise, unlike from file to file.
        a = np.stack([(x * (1 + i % 5) + y) % 256, (y * 2 + i * 7) % 256, (x ^ y) % 256], axis=2).astype(np.int16)
        a += rng.integers(-12, 13, size=a.shape, dtype=np.int16)
        img = Image.fromarray(np.clip(a, 0, 255).astype(np.uint8))
        kind = ("jpeg", "png", "tiff")[i % 3]
        path = os.path.join(folder, f"{i:04d}.{kind}")
        if kind == "jpeg":
            img.save(path, quality=90)
        elif kind == "png":
            img.save(path, compress_level=6)
        else:
            img.save(path, compression="tiff_lzw")
        files.append(path)
    return files


def pillow(f):
    # From the file's bytes: Pillow's libtiff path closes descriptors that other threads' files then reuse.
    with open(f, "rb") as fh, Image.open(io.BytesIO(fh.read())) as im:
        return np.asarray(im)


DECODERS = {"pictureholders": ph.read, "Pillow": pillow, "imageio": imageio.imread}


def rate(fn, files):
    start = time.perf_counter()
    for f in files:
        fn(f)
    return len(files) / (time.perf_counter() - start)


def threaded_rate(fn, files, n):
    with ThreadPoolExecutor(n) as pool:
        start = time.perf_counter()
        for _ in pool.map(fn, files, chunksize=8):
            pass
        return len(files) / (time.perf_counter() - start)


def shapes_of(files):
    # The worker decodes; only the shapes travel back, as a job that writes or reduces its arrays would.
    return [ph.read(f).shape for f in files]


FILES_PER_TASK = 10  # a task per file would time the scheduler's round trips rather than the decoding


def cluster_rate(files, n, repeat):
    from distributed import Client, LocalCluster

    with LocalCluster(n_workers=n, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        tasks = [files[i:i + FILES_PER_TASK] for i in range(0, len(files), FILES_PER_TASK)]
        client.gather(client.map(shapes_of, tasks[: 2 * n], pure=False))  # workers warm
        rates = []
        for _ in range(repeat):
            start = time.perf_counter()
            client.gather(client.map(shapes_of, tasks, pure=False, batch_size=len(tasks)))
            rates.append(len(files) / (time.perf_counter() - start))
        return statistics.median(rates)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--files", type=int, default=1000)
    p.add_argument("--size", default="512x384")
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--no-cluster", action="store_true")
    args = p.parse_args()
    w, h = map(int, args.size.split("x"))
    cores = os.cpu_count()
    with tempfile.TemporaryDirectory() as folder:
        files = make_files(folder, args.files, w, h)
        for f in files[:3]:  # the decoders agree
            assert all(np.array_equal(ph.read(f), d(f)) for d in DECODERS.values()), f
        print(f"{args.files} files of {w} x {h} (JPEG, PNG, TIFF by thirds), {cores} cores, "
              f"load average {os.getloadavg()[0]:.1f}")

        by_format = {k: [f for f in files if f.endswith(k)] for k in ("jpeg", "png", "tiff")}
        print("\nOne process, one thread: files per second (median of %d)" % args.repeat)
        print(f"{'decoder':16}" + "".join(f"{k:>10}" for k in [*by_format, "mixed"]))
        results = {name: {k: [] for k in [*by_format, "mixed"]} for name in DECODERS}
        for _ in range(args.repeat):
            for name, fn in DECODERS.items():
                for k, fs in by_format.items():
                    results[name][k].append(rate(fn, fs))
                results[name]["mixed"].append(rate(fn, files))
        for name, r in results.items():
            print(f"{name:16}" + "".join(f"{statistics.median(v):10.0f}" for v in r.values()))

        counts = sorted({1, 4, cores})
        print("\nMixed files on N cores: files per second, speed-up per core")
        print(f"{'':28}" + "".join(f"{n:>16}" for n in counts))
        for name in ("pictureholders", "Pillow"):
            rates = {n: statistics.median(threaded_rate(DECODERS[name], files, n) for _ in range(args.repeat))
                     for n in counts}
            print(f"{name + ', threads':28}" +
                  "".join(f"{rates[n]:9.0f} {rates[n] / rates[1] / n:6.2f}" for n in counts))
        if not args.no_cluster:
            rates = {n: cluster_rate(files, n, args.repeat) for n in counts}
            print(f"{'pictureholders, LocalCluster':28}" +
                  "".join(f"{rates[n]:9.0f} {rates[n] / rates[1] / n:6.2f}" for n in counts))


if __name__ == "__main__":
    main()
