#!/usr/bin/python3
"""Checks our PNM, WBMP, PCX, DCX and TGA decodes against independent references, one line per picture.

For every input below <corpus>/{pnm,wbmp,pcx,dcx,tga} (every page of a DCX) the picture that
`iedecode convert [--index N] FILE OUT.pam` writes is compared, as RGBA, with four references: the picture the
suite ships for it (as the corpus READMEs list them), Pillow's decode, ImageMagick's and netpbm's
(pamtopam, wbmptopbm, pcxtoppm, tgatoppm; netpbm keeps no alpha, so OPAQUE is its best verdict for pictures
with alpha).

    tools/reference/pxm_pcx_tga_reference.py [--iedecode PATH] [--corpus DIR] [--command TEMPLATE]

--command replaces the decoder call; {file}, {index} and {out} stand for the input, the page and the PAM to
write. Verdicts as in bmp_reference.py: MATCH, ALPHA, OPAQUE, CLOSE<d>, DIFF<n>/<d>, SIZE, FAIL (the
reference cannot decode the file), BAD (our load failed), "-" (no such reference). The last line counts the
pictures whose best verdict is each kind.

Needs Debian's python3-pil, python3-numpy, imagemagick and netpbm (run with the system /usr/bin/python3).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import warnings

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bmp_reference import SOURCE, VERDICT_ORDER, compare, corpus_files, load_rgba, magick_rgba, read_pam  # noqa: E402

FOLDERS = ["pnm", "wbmp", "pcx", "dcx", "tga"]
NETPBM = {"pnm": "pamtopam", "wbmp": "wbmptopbm | pamtopam", "pcx": "pcxtoppm | pamtopam",
          "tga": "tgatoppm | pamtopam"}


def suite_reference(corpus, rel):
    """The reference picture a suite ships for a corpus file, or None."""
    folder, _, rest = rel.partition("/")
    source = rest.split("/")[0]
    name = os.path.basename(rel)
    stem = os.path.splitext(name)[0]
    candidates = []
    if source == "image-rs":
        sub = os.path.dirname(rest[len("image-rs/"):])
        candidates.append(f"{folder}/image-rs/reference/{sub}/{name}.png")
    elif rel.startswith("tga/pillow/common/"):
        candidates.append("tga/pillow/common/reference/" + "_".join(stem.split("_")[:2]) + ".png")
    elif source == "pillow":
        candidates.append(f"{folder}/pillow/reference/{stem}.png")
    elif rel.startswith("tga/wuffs/"):
        candidates.append(f"bmp/wuffs/reference/{stem}.png")
    elif source == "wuffs":
        candidates.append(f"{folder}/wuffs/reference/{stem}.png")
    for c in candidates:
        if os.path.isfile(os.path.join(corpus, c)):
            return os.path.join(corpus, c)
    return None


def pillow_frame(path, index):
    try:
        with Image.open(path) as im:
            im.seek(index)
            return np.asarray(im.convert("RGBA"))
    except Exception:  # the reference refuses the file
        return None


def netpbm_rgba(folder, path, tmp):
    """netpbm's decode; maxvals below 255 are brought to 255 (the PAM reader takes 255 and 65535 only)."""
    out = os.path.join(tmp, "netpbm.pam")
    if subprocess.run(f"< '{path}' {NETPBM[folder]} > '{out}'", shell=True, stderr=subprocess.DEVNULL).returncode:
        return None
    with open(out, "rb") as f:
        header = f.read(200)
    maxval = int(header.split(b"MAXVAL ")[1].split(b"\n")[0]) if b"MAXVAL " in header else 0
    if maxval < 255:
        subprocess.run(f"pamdepth 255 '{out}' > '{out}.255' && mv '{out}.255' '{out}'", shell=True,
                       stderr=subprocess.DEVNULL)
    try:
        return read_pam(out)
    except Exception:  # netpbm wrote no picture
        return None


def page_count(path):
    try:
        with Image.open(path) as im:
            return getattr(im, "n_frames", 1)
    except Exception:
        return 1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--iedecode", default=os.path.join(SOURCE, "build", "tools", "iedecode"))
    p.add_argument("--corpus", default=os.path.join(SOURCE, "..", "shared", "corpus"))
    p.add_argument("--command", help="decoder command with {file}, {index} and {out}")
    args = p.parse_args()
    template = args.command or f"{args.iedecode} convert --index {{index}} {{file}} {{out}}"
    corpus = os.path.abspath(args.corpus)
    counts = {}
    warnings.simplefilter("ignore")
    with tempfile.TemporaryDirectory() as tmp:
        for folder in FOLDERS:
            for rel in sorted(corpus_files(corpus, folder)):
                path = os.path.join(corpus, rel)
                pages = page_count(path) if folder == "dcx" else 1
                for index in range(pages):
                    out = os.path.join(tmp, "out.pam")
                    if os.path.exists(out):
                        os.remove(out)
                    cmd = template.format(file=path, index=index, out=out)
                    ok = subprocess.run(cmd, shell=True, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL).returncode == 0
                    ours = read_pam(out) if ok else None
                    suite = suite_reference(corpus, rel) if index == 0 else None
                    verdicts = [compare(ours, load_rgba(suite)) if suite else "-",
                                compare(ours, pillow_frame(path, index)),
                                compare(ours, magick_rgba(f"{path}[{index}]", tmp)),
                                compare(ours, netpbm_rgba(folder, path, tmp)) if folder in NETPBM else "-"]
                    best = min(verdicts, key=lambda v: VERDICT_ORDER.index(v.rstrip("0123456789/")))
                    kind = best.rstrip("0123456789/")
                    counts[kind] = counts.get(kind, 0) + 1
                    name = rel + (f"::{index}" if index else "")
                    print(" ".join(f"{v:13s}" for v in verdicts) + " " + name)
    print(" ".join(f"{k} {counts[k]}" for k in VERDICT_ORDER if k in counts), file=sys.stderr)


if __name__ == "__main__":
    main()
