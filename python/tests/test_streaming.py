"""iterevents and iterrecords: documents read a chunk at a time, event by
event or element by element, in memory that does not grow with them."""
import io
import os
import struct
import tracemalloc
from decimal import Decimal

import pytest

import mox

LONG_TEXT = 'é' * 40000  # 80000 bytes: more than one piece of the reader's buffer

EVENTS = [
    (mox.dumpb(None) + mox.dumpb(True) + mox.dumpb(-300) + mox.dumpb(1.5),
     [('scalar', 0, None), ('scalar', 0, True), ('scalar', 0, -300), ('scalar', 0, 1.5)]),
    (b'CxH\x55\x041.25' + mox.dumpb(LONG_TEXT),
     [('text', 0, 'x'), ('text', 0, Decimal('1.25')), ('text', 0, LONG_TEXT)]),
    (mox.dumpb({'k': [1, 'v'], LONG_TEXT: {}}, container_count=True),
     [('object', 0, 2), ('key', 1, 'k'), ('array', 1, 2), ('scalar', 2, 1), ('text', 2, 'v'), ('end', 1, None),
      ('key', 1, LONG_TEXT), ('object', 1, 0), ('end', 1, None), ('end', 0, None)]),
    (b'[N][]{}{U\x01aN}', [('array', 0, None), ('end', 0, None), ('array', 0, None), ('end', 0, None),
                          ('object', 0, None), ('end', 0, None), ('object', 0, None), ('key', 1, 'a'),
                          ('end', 0, None)]),
    (b'[$Z#U\x03[$T#U\x02[$N#U\x04', [('array', 0, 3), ('empties', 1, (None, 3)), ('end', 0, None),
                                     ('array', 0, 2), ('empties', 1, (True, 2)), ('end', 0, None),
                                     ('array', 0, 4), ('end', 0, None)]),
    (b'[$i\x01\x02]', [('array', 0, None), ('scalar', 1, 1), ('scalar', 1, 2), ('end', 0, None)]),
    (b'[$U#[$U#U\x02\x02\x03\x00\x01\x02\x03\x04\x05',
     [('array', 0, (2, 3)), ('numbers', 1, [0, 1, 2, 3, 4, 5]), ('end', 0, None)]),
]


def _plain(events):
    # chunks of numbers as lists, to compare with the table
    return [(kind, depth, list(value) if kind == 'numbers' else value) for kind, depth, value in events]


@pytest.mark.parametrize('chunk_size', [1, 5, 1 << 16])
@pytest.mark.parametrize('data, expected', EVENTS)
def test_iterevents_gives_each_event(data, expected, chunk_size):
    assert _plain(mox.iterevents(io.BytesIO(data), chunk_size=chunk_size)) == expected


@pytest.mark.parametrize('numpy', [False, True])
def test_typed_runs_come_in_chunks_of_their_type(numpy):
    values = list(range(-20000, 20000, 2))  # 80000 bytes of int32: two chunks
    data = b'[$l#I' + struct.pack('>h%di' % len(values), len(values), *values)
    events = list(mox.iterevents(io.BytesIO(data), chunk_size=7, numpy=numpy))
    chunks = [value for kind, _, value in events if kind == 'numbers']
    assert events[0] == ('array', 0, len(values)) and events[-1] == ('end', 0, None) and len(chunks) == 2
    if numpy:
        assert all(chunk.dtype.name == 'int32' for chunk in chunks)
    else:
        assert all(chunk.typecode == 'i' and chunk.itemsize == 4 for chunk in chunks)
    assert [int(v) for chunk in chunks for v in chunk] == values


DAMAGED = [
    mox.dumpb([1, [2, 'three'], {'k': 4}])[:-4],  # cut short inside
    b'[U\x01\x01]',                                # a byte that is no marker
    b'{U\x01aU\x01U\x02\xff\xfe}',                 # a text that is no UTF-8
    b'[$i#U\x05\x01\x02',                          # a typed run cut short
    b'[#U\x02U\x01',                               # a counted array missing an element
    mox.dumpb([LONG_TEXT])[:-100],                 # cut short inside a text's later piece
]


@pytest.mark.parametrize('data', DAMAGED)
def test_damage_raises_where_loadb_does(data):
    with pytest.raises(mox.DecoderException) as whole:
        mox.loadb(data)
    for reading in (lambda: list(mox.iterevents(io.BytesIO(data), chunk_size=2)),
                    lambda: list(mox.iterrecords(io.BytesIO(data), chunk_size=2))):
        with pytest.raises(mox.DecoderException) as streamed:
            reading()
        assert streamed.value.position == whole.value.position


def test_errors_of_the_stream_itself_are_raised_as_they_are():
    with pytest.raises(TypeError):
        list(mox.iterevents(io.StringIO('[]')))

    class Failing(io.RawIOBase):  # fails after the first bytes of a document
        def __init__(self):
            self.given = False

        def read(self, size=-1):
            if self.given:
                raise OSError('disk gone')
            self.given = True
            return b'[U\x01S'

    for reading in (mox.iterevents, mox.iterrecords):
        with pytest.raises(OSError, match='disk gone'):
            list(reading(Failing()))


def test_skip_leaves_the_innermost_container():
    events = mox.iterevents(io.BytesIO(mox.dumpb([[1, 2, [3]], 4, {'a': 5}])), chunk_size=3)
    assert [next(events), next(events), next(events)] == [('array', 0, None), ('array', 1, None), ('scalar', 2, 1)]
    events.skip()
    assert next(events) == ('scalar', 1, 4)
    assert next(events) == ('object', 1, None)
    events.skip()
    assert list(events) == [('end', 0, None)]


RECORDS = [{'id': i, 'name': 'record %d' % i, 'values': [i / 4, None, i % 2 == 0], 'raw': bytes(range(i % 7)),
            'grid': [[i, i + 1], [i + 2, i + 3]]} for i in range(300)]


@pytest.mark.parametrize('container_count', [False, True])
@pytest.mark.parametrize('options', [{}, {'no_bytes': True, 'object_pairs_hook': list}, {'numpy': True}])
def test_iterrecords_gives_the_elements_loadb_gives(container_count, options):
    data = mox.dumpb(RECORDS, container_count=container_count)
    streamed = list(mox.iterrecords(io.BytesIO(data + b'N' + data), chunk_size=11, **options))
    whole = mox.loadb(data, **options)
    assert len(streamed) == 2 * len(RECORDS)
    assert repr(streamed) == repr(whole + whole)  # numpy arrays compare by their repr
    assert list(mox.iterrecords(io.BytesIO(b''))) == []
    # a typed array's elements are numbers, read as loadb reads them
    assert list(mox.iterrecords(io.BytesIO(b'[$U#U\x03\x01\x02\x03[$i\x05]'), no_bytes=True)) == [1, 2, 3, 5]
    with pytest.raises(ValueError, match='not dict'):
        list(mox.iterrecords(io.BytesIO(mox.dumpb([1]) + mox.dumpb({'a': 1}))))


def test_iterrecords_over_a_large_file_keeps_memory_small(tmp_path):
    path = tmp_path / 'records.ubj'
    record_count = 100000
    with open(path, 'wb') as stream:  # ~100 MB: one array of records of ~1 KB
        stream.write(b'[')
        for i in range(record_count):
            stream.write(mox.dumpb({'id': i, 'raw': bytes(1000), 'values': [i, i / 2]}))
        stream.write(b']')
    assert os.path.getsize(path) > 100_000_000
    tracemalloc.start()
    try:
        count = 0
        with open(path, 'rb') as stream:
            for record in mox.iterrecords(stream):
                assert record['id'] == count
                count += 1
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert count == record_count
    assert peak < 2 << 20
