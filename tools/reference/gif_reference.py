#!/usr/bin/python3
"""Checks our GIF decodes against independent references, one line per corpus file and frame.

For every input below <corpus>/gif and each of its frames, the picture that
`iedecode convert --index N FILE OUT.pam` writes (frame N as a player shows it) is compared, as RGBA, with the
reference the suite ships for that frame (gif-test-suite's per-frame canvases, image-rs's first frames, Pillow's
expected decodes, wuffs's pixel-identical PNGs in ../bmp/wuffs/reference, as the corpus README lists them), or
else with Pillow's own decode of the frame (seek(N), convert("RGBA")), and where Pillow refuses the file with
giflib's decode composed by gif_giflib.c (built here with cc). Frames are counted by Pillow.

    tools/reference/gif_reference.py [--iedecode PATH] [--corpus DIR] [--command TEMPLATE]

--command replaces the decoder call; {file}, {index} and {out} stand for the input, the frame and the PAM to
write. Each line: the verdict, the reference used, the file and "::N" for frames after the first, and for a
frame that differs the verdict against giflib's pixels under the load's rules. Verdicts:
MATCH (every RGBA sample equal), VISIBLE (equal once the colour of fully transparent pixels is ignored),
RGB (every colour equal, only the alpha differs), DIFF <n> <d> (n pixels differ, by up to d), SIZE (the sizes differ), BOTH-FAIL, OURS-FAIL, REF-FAIL.

Needs Debian's python3-pil, python3-numpy (run with the system /usr/bin/python3), gcc and libgif-dev.
"""
import argparse
import os
import subprocess
import tempfile

import numpy as np
from PIL import Image, ImageFile

from bmp_reference import corpus_files, read_pam

ImageFile.LOAD_TRUNCATED_IMAGES = True  # truncated files decode as far as their data goes

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))

# Pillow's expected decodes, each of frame 1 (corpus README, pillow/).
PILLOW_REFERENCES = {
    "pillow/different_transparency.gif": "gif/pillow/reference/different_transparency_merged.png",
    "pillow/dispose_none_load_end.gif": "gif/pillow/reference/dispose_none_load_end_second.png",
    "pillow/dispose_prev_first_frame.gif": "gif/pillow/reference/dispose_prev_first_frame_seeked.png",
    "pillow/missing_background.gif": "gif/pillow/reference/missing_background_first_frame.png",
}
# wuffs pictures whose PNG in the BMP folder is pixel-identical (corpus README, wuffs/).
WUFFS_IDENTICAL = ("bricks-dither", "bricks-gray", "bricks-nodither", "pjw-thumbnail")


def suite_reference(corpus, rel, index):
    """The reference the suites ship for frame `index` of a corpus file (paths below <corpus>/gif), or None."""
    folder = rel.split("/")[0]
    stem = os.path.splitext(os.path.basename(rel))[0]
    candidates = []
    if folder == "gif-test-suite":
        candidates.append(f"gif/gif-test-suite/reference/{stem}-{index}.png")
        if index == 0:
            candidates.append(f"gif/gif-test-suite/reference/{stem}.png")
    elif folder == "image-rs" and index == 0:
        candidates.append(f"gif/image-rs/reference/{os.path.relpath(rel, 'image-rs')}.png")
    elif rel in PILLOW_REFERENCES and index == 1:
        candidates.append(PILLOW_REFERENCES[rel])
    elif folder == "wuffs" and stem in WUFFS_IDENTICAL:
        candidates.append(f"bmp/wuffs/reference/{stem}.png")
    for c in candidates:
        if os.path.isfile(os.path.join(corpus, c)):
            return c
    return None


def pillow_frame(path, index):
    with Image.open(path) as im:
        im.seek(index)
        return np.asarray(im.convert("RGBA"))


def giflib_frame(tool, path, index, tmp):
    out = os.path.join(tmp, "giflib.pam")
    if subprocess.run([tool, path, str(index), out], stdout=subprocess.DEVNULL).returncode != 0:
        return None
    return read_pam(out)


def pillow_frames(path):
    try:
        with Image.open(path) as im:
            return getattr(im, "n_frames", 1)
    except Exception:
        return 1


def compare(ours, ref):
    if ours.shape != ref.shape:
        return f"SIZE {ours.shape[1]}x{ours.shape[0]} vs {ref.shape[1]}x{ref.shape[0]}"
    if np.array_equal(ours, ref):
        return "MATCH"
    ours_rgb, ref_rgb = ours[:, :, :3], ref[:, :, :3]
    # The colour under alpha 0 is not part of the picture.
    ours, ref = ours.copy(), ref.copy()
    ours[ours[:, :, 3] == 0] = 0
    ref[ref[:, :, 3] == 0] = 0
    diff = np.abs(ours.astype(int) - ref.astype(int))
    if not diff.any():
        return "VISIBLE"
    if np.array_equal(ours_rgb, ref_rgb):
        return "RGB"
    return f"DIFF {int((diff.max(axis=2) > 0).sum())} {diff.max()}"


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--iedecode", default=os.path.join(SOURCE, "build", "tools", "iedecode"))
    p.add_argument("--corpus", default=os.path.join(SOURCE, "..", "shared", "corpus"))
    p.add_argument("--command", help="decoder command with {file}, {index} and {out}")
    args = p.parse_args()
    template = args.command or f"{args.iedecode} convert --index {{index}} {{file}} {{out}}"
    corpus = os.path.abspath(args.corpus)
    files = corpus_files(corpus, "gif")
    counts = {}
    with tempfile.TemporaryDirectory() as tmp:
        giflib = os.path.join(tmp, "gif_giflib")
        subprocess.run(["cc", "-O2", "-o", giflib, os.path.join(HERE, "gif_giflib.c"), "-lgif"], check=True)
        for rel in sorted(files):
            path = os.path.join(corpus, rel)
            for index in range(pillow_frames(path)):
                out = os.path.join(tmp, "out.pam")
                if os.path.exists(out):
                    os.remove(out)
                cmd = template.format(file=path, index=index, out=out)
                ok = subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL).returncode == 0
                ref_name = suite_reference(corpus, os.path.relpath(rel, "gif"), index)
                try:
                    if ref_name:
                        ref = np.asarray(Image.open(os.path.join(corpus, ref_name)).convert("RGBA"))
                    else:
                        ref = pillow_frame(path, index)
                except Exception:  # Pillow refuses the file
                    ref = giflib_frame(giflib, path, index, tmp)
                    ref_name = "giflib" if ref is not None else None
                if not ok:
                    verdict = "BOTH-FAIL" if ref is None else "OURS-FAIL"
                elif ref is None:
                    verdict = "REF-FAIL"
                else:
                    verdict = compare(read_pam(out), ref)
                counts[verdict.split()[0]] = counts.get(verdict.split()[0], 0) + 1
                second = ""
                if ok and verdict.split()[0] not in ("MATCH", "VISIBLE") and ref_name != "giflib":
                    # Where the reference composes otherwise: giflib's pixels under the load's rules.
                    g = giflib_frame(giflib, path, index, tmp)
                    second = "  (giflib: " + (compare(read_pam(out), g) if g is not None else "fails") + ")"
                name = rel + (f"::{index}" if index else "")
                print(f"{verdict:24} {ref_name or 'pillow'}  {name}{second}")
    print("# " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))


if __name__ == "__main__":
    main()
