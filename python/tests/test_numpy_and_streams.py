"""numpy arrays both ways, iterload over concatenated documents, memory
over repeated loads, and the round trip of generated values."""
import gc
import io
import tracemalloc

import numpy as np
import pytest
import ubjson
from hypothesis import given, settings, strategies as st

import mox

DTYPES = ['int8', 'uint8', 'int16', 'int32', 'int64', 'float32', 'float64']
SHAPES = [(5,), (2, 3), (3, 1, 4)]


@pytest.mark.parametrize('dtype', DTYPES)
def test_numpy_round_trip_keeps_dtype_shape_and_values(dtype):
    for shape in SHAPES:
        for order in ('C', 'F'):
            array = np.asarray(np.arange(np.prod(shape)).reshape(shape) * 3 - 5, dtype=dtype, order=order)
            loaded = mox.loadb(mox.dumpb(array), numpy=True, no_bytes=True)
            assert loaded.dtype == np.dtype(dtype) and loaded.shape == shape, (dtype, shape, order)
            assert np.array_equal(loaded, array)
            assert loaded.flags.writeable
    flat = np.arange(4, dtype=dtype)
    assert ubjson.loadb(mox.dumpb(flat), no_bytes=True) == flat.tolist()  # the peer reads 1-d arrays


def test_numpy_bytes_are_big_endian_from_any_byte_order():
    for dtype in ('<i2', '>i2'):
        assert mox.dumpb(np.array([1, -2], dtype=dtype)) == b'[$I#U\x02\x00\x01\xff\xfe'
    for dtype in ('<f8', '>f8'):
        assert mox.dumpb(np.array([1.5], dtype=dtype)) == b'[$D#U\x01?\xf8\x00\x00\x00\x00\x00\x00'
    # n-d: dimensions first, elements first index fastest
    assert mox.dumpb(np.array([[1, 2, 3], [4, 5, 6]], dtype='u1')) == \
        b'[$U#[U\x02U\x03]\x01\x04\x02\x05\x03\x06'


def test_numpy_dtypes_the_format_lacks_and_edge_arrays():
    for dtype, written in [('uint16', 'int32'), ('uint32', 'int64'), ('uint64', 'int64'), ('float16', 'float32')]:
        loaded = mox.loadb(mox.dumpb(np.array([0, 7, 300], dtype=dtype)), numpy=True)
        assert loaded.dtype == np.dtype(written) and loaded.tolist() == [0, 7, 300]
    with pytest.raises(mox.EncoderException):
        mox.dumpb(np.array([2**64 - 1], dtype='uint64'))
    assert mox.dumpb(np.array([True, False])) == ubjson.dumpb([True, False])
    assert mox.dumpb([np.float64(0.5), np.int32(7), np.array(3)]) == ubjson.dumpb([0.5, 7, 3])
    assert mox.loadb(mox.dumpb(np.zeros((0, 3))), numpy=True).shape == (0,)  # no elements: no shape
    assert mox.dumpb(np.arange(6)[::2]) == mox.dumpb(np.array([0, 2, 4]))  # not contiguous


def test_numpy_load_owns_the_read_block_and_leaves_other_values():
    document = mox.dumpb({'a': np.arange(1000, dtype='float64'), 'b': [1, 2], 'c': b'raw',
                          'd': [np.arange(3, dtype='int16')]})
    loaded = mox.loadb(document, numpy=True)
    assert loaded['b'] == [1, 2] and loaded['c'] == b'raw'
    assert isinstance(loaded['d'][0], np.ndarray) and loaded['d'][0].dtype == np.int16
    base = loaded['a']
    while getattr(base, 'base', None) is not None and not isinstance(base, memoryview):
        base = base.base
    assert type(base).__name__ in ('Block', 'memoryview')  # over the reader's block, not a copy of it
    assert mox.loadb(document)['a'] == list(range(1000))  # without numpy: lists


def test_iterload_over_concatenated_documents():
    values = [{'a': 1}, [1.5, 'x' * 100], None, 2**40, np.arange(50).tolist(), '']
    stream = b''.join(mox.dumpb(v) for v in values[:3]) + b'\x00\x00N' + \
        b''.join(mox.dumpb(v, container_count=True) for v in values[3:])
    for chunk_size in (1, 7, 1 << 20):
        assert list(mox.iterload(io.BytesIO(stream), chunk_size=chunk_size)) == values
    assert list(mox.iterload(io.BytesIO(b''))) == []
    assert list(mox.iterload(io.BytesIO(b'\x00\x00'))) == []
    cut = io.BytesIO(stream[:-1])
    with pytest.raises(mox.DecoderException) as raised:
        list(mox.iterload(cut, chunk_size=5))
    assert raised.value.position == len(stream) - 1
    damaged = mox.dumpb([1]) + b'X'
    with pytest.raises(mox.DecoderException) as raised:
        list(mox.iterload(io.BytesIO(damaged), chunk_size=2))
    assert raised.value.position == len(damaged) - 1


def test_repeated_loads_and_dumps_keep_no_memory():
    document = mox.dumpb({'records': [{'id': i, 'name': 'n%d' % i, 'tags': ['a', 'b'], 'v': i / 3}
                                      for i in range(200)], 'blob': b'x' * 1000,
                          'array': np.arange(100, dtype='float32')})
    for numpy in (False, True):
        tracemalloc.start()
        for _ in range(500):  # warms up what is kept on purpose: key cache, pools, numpy's caches
            mox.dumpb(mox.loadb(document, numpy=numpy))
        growths = []
        # A loss per round grows every window; a cache filled late, or the
        # collector's young objects from earlier tests (collected first), one.
        for window in range(3):
            gc.collect()
            before = tracemalloc.get_traced_memory()[0]
            for _ in range(300):  # one object lost per round would be 300 of them
                mox.dumpb(mox.loadb(document, numpy=numpy))
            gc.collect()
            growths.append(tracemalloc.get_traced_memory()[0] - before)
        tracemalloc.stop()
        assert min(growths) < 4096, (numpy, growths)


json_like = st.recursive(
    st.none() | st.booleans() | st.integers(min_value=-2**70, max_value=2**70) |
    st.floats(allow_nan=False, allow_infinity=False) | st.text() | st.binary(),
    lambda children: st.lists(children) | st.dictionaries(st.text(), children),
    max_leaves=30)


@settings(max_examples=150, deadline=None, database=None)
@given(json_like, st.booleans(), st.booleans())
def test_load_of_dump_gives_the_value(value, container_count, sort_keys):
    data = mox.dumpb(value, container_count=container_count, sort_keys=sort_keys)
    assert mox.loadb(data) == value
    assert data == ubjson.dumpb(value, container_count=container_count, sort_keys=sort_keys)


documents = st.builds(lambda v, c: mox.dumpb(v, container_count=c), json_like, st.booleans())


@settings(max_examples=300, deadline=None, database=None)
@given(st.one_of(st.binary(max_size=64),
                 st.tuples(documents, st.integers(0, 200), st.binary(min_size=1, max_size=3))
                 .map(lambda d: d[0][:d[1]] + d[2] + d[0][d[1] + len(d[2]):])))
def test_any_input_gives_a_value_or_decoder_exception(data):
    outcomes = []
    for read in (lambda: mox.loadb(data), lambda: mox.loadb(data, numpy=True),
                 lambda: next(mox.iterload(io.BytesIO(data), chunk_size=3))):
        try:
            outcomes.append(repr(read()))
        except mox.DecoderException as refused:
            assert 0 <= refused.position <= len(data)
            outcomes.append(refused.position)
        except StopIteration:  # iterload: nothing but padding and no-ops
            outcomes.append(StopIteration)
    # iterload's first document is what loadb reads (or the same refusal)
    assert outcomes[2] == outcomes[0] or (outcomes[2] is StopIteration and isinstance(outcomes[0], int))
