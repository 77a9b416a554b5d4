"""Files to a Dask bag and back on a real local cluster of two worker
processes, started and closed here."""
import json
import os

import pytest

pytest.importorskip('distributed')
import dask.bag  # noqa: E402
from distributed import Client, LocalCluster  # noqa: E402

import mox  # noqa: E402
import mox.dask  # noqa: E402


@pytest.fixture(scope='module')
def client():
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host='127.0.0.1',
                           dashboard_address='127.0.0.1:0')
    with cluster, Client(cluster) as connected:
        yield connected


def test_round_trip_on_the_cluster(client, tmp_path):
    records = [{'id': i, 'name': 'r%d' % i, 'values': [i / 2, None, True], 'raw': b'\x00' * (i % 3)}
               for i in range(25)]
    bag = dask.bag.from_sequence(records, partition_size=2)  # 13 files: part-10 after part-9
    paths = mox.dask.to_ubjson(bag, tmp_path / 'out' / 'part-*.ubj', container_count=True)
    assert len(paths) == bag.npartitions > 2 and all(os.path.exists(p) for p in paths)
    assert len(set(client.run(os.getpid).values())) == 2  # the cluster's two worker processes
    # one item per document, files in natural order (part-2 before part-10)
    assert mox.dask.read_ubjson(str(tmp_path / 'out' / 'part-*.ubj')).compute() == records
    assert sorted(mox.dask.read_ubjson(paths).map(lambda r: r['id']).compute()) == list(range(25))


def test_records_of_top_level_arrays_and_json_conversion(client, tmp_path):
    for i in range(3):  # a folder of JSON files, each an array of records
        (tmp_path / ('in%d.json' % i)).write_text(json.dumps([{'file': i, 'n': n} for n in range(4)]))
    documents = dask.bag.read_text(str(tmp_path / 'in*.json')).map(json.loads)
    mox.dask.to_ubjson(documents, tmp_path / 'ubj' / '*.ubj')
    records = mox.dask.read_ubjson(str(tmp_path / 'ubj' / '*.ubj'), records=True)
    assert records.map(lambda r: (r['file'], r['n'])).compute() == [(i, n) for i in range(3) for n in range(4)]
    # and back to JSON text
    mox.dask.read_ubjson(str(tmp_path / 'ubj' / '*.ubj')).map(json.dumps).to_textfiles(str(tmp_path / 'back' / '*.json'))
    assert [json.loads(p.read_text()) for p in sorted((tmp_path / 'back').iterdir())] == \
        [json.loads((tmp_path / ('in%d.json' % i)).read_text()) for i in range(3)]


def test_refusals(client, tmp_path):
    (tmp_path / 'scalar.ubj').write_bytes(mox.dumpb(5))
    with pytest.raises(ValueError):
        mox.dask.read_ubjson(str(tmp_path / 'scalar.ubj'), records=True).compute()
    (tmp_path / 'cut.ubj').write_bytes(mox.dumpb([1, 2, 3])[:-1])
    with pytest.raises(mox.DecoderException):
        mox.dask.read_ubjson(str(tmp_path / 'cut.ubj')).compute()
    with pytest.raises(FileNotFoundError):
        mox.dask.read_ubjson(str(tmp_path / 'none*.ubj'))
    with pytest.raises(ValueError):
        mox.dask.to_ubjson(dask.bag.from_sequence([1]), tmp_path / 'no-star.ubj')
