import os

import dask
import numpy as np
import pytest

import pictureholders as ph
import pictureholders.dask as phd
from conftest import picture

distributed = pytest.importorskip("distributed")
pytestmark = pytest.mark.filterwarnings("ignore:make_current is deprecated:DeprecationWarning")


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Twelve pictures of one size in three formats, one unreadable file and a name taken twice."""
    d = tmp_path_factory.mktemp("stack")
    for i in range(12):
        ph.write(d / f"p{i:02d}.{['png', 'tif', 'bmp'][i % 3]}", np.roll(picture(), i, axis=1))
    return d


def single_process(folder):
    paths = sorted(str(p) for p in folder.glob("p*"))
    return np.stack([ph.read(p) for p in paths])


def test_read_stack_is_lazy_and_equals_the_reads(folder):
    stack = phd.read_stack(str(folder / "p*"))
    assert stack.shape == (12, 23, 37, 3) and stack.dtype == np.uint8
    assert stack.numblocks == (12, 1, 1, 1)
    with dask.config.set(scheduler="threads"):
        assert np.array_equal(stack.compute(), single_process(folder))
        assert np.array_equal(stack[3:5, :, 10].compute(), single_process(folder)[3:5, :, 10])


def test_read_stack_refuses_mixed_sizes(folder, tmp_path):
    ph.write(tmp_path / "a.png", picture())
    ph.write(tmp_path / "b.png", picture(h=5))
    with pytest.raises(ValueError, match="b.png is 37 x 5"):
        phd.read_stack([tmp_path / "a.png", tmp_path / "b.png"])
    ph.write(tmp_path / "b.png", picture(c=4))  # same size, other layout: found when its chunk is read
    stack = phd.read_stack([tmp_path / "a.png", tmp_path / "b.png"], channels=3, dtype=np.uint8)
    with pytest.raises(ValueError, match="b.png"):
        stack.compute(scheduler="sync")
    with pytest.raises(FileNotFoundError):
        phd.read_stack(str(tmp_path / "none*"))


def converted(outdir):
    return {name: ph.read(outdir / name) for name in sorted(os.listdir(outdir))}


def conversion_jobs(folder, outdir):
    paths = sorted(folder.glob("p*")) + [folder / "p00.bmp"]  # the same output name as p00.png
    broken = folder.parent / "broken.png"
    broken.write_bytes(b"\x89PNG\r\n\x1a\n")
    return phd.convert(paths + [broken], outdir, to="png")


def test_convert_is_a_bag_of_conversions(folder, tmp_path):
    records = conversion_jobs(folder, tmp_path).compute(scheduler="threads")
    errors = {os.path.basename(r["source"]): r["error"] for r in records if r["error"]}
    assert set(errors) == {"p00.bmp", "broken.png"} and "p00.png" in errors["p00.bmp"]
    out = converted(tmp_path)
    assert len(out) == 12
    assert np.array_equal(np.stack(list(out.values())), single_process(folder))


def test_a_local_cluster_gives_the_single_process_results(folder, tmp_path):
    from distributed import Client, LocalCluster

    expected_stack = single_process(folder)
    (tmp_path / "single").mkdir()
    conversion_jobs(folder, tmp_path / "single").compute(scheduler="sync")
    expected_files = converted(tmp_path / "single")
    (tmp_path / "cluster").mkdir()
    with LocalCluster(n_workers=2, threads_per_worker=2, processes=True, host="127.0.0.1",
                      dashboard_address=None, worker_dashboard_address=None) as cluster, Client(cluster) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        stack = client.compute(phd.read_stack(str(folder / "p*"))).result(timeout=120)
        records = client.compute(conversion_jobs(folder, tmp_path / "cluster")).result(timeout=120)
        # The work ran in the worker processes.
        pids = client.run(os.getpid)
        assert os.getpid() not in pids.values()
    assert np.array_equal(stack, expected_stack)
    assert sum(1 for r in records if r["error"]) == 2
    cluster_files = converted(tmp_path / "cluster")
    assert cluster_files.keys() == expected_files.keys()
    for name, a in cluster_files.items():
        assert np.array_equal(a, expected_files[name]), name
