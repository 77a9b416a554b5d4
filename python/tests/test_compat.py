"""mox against python3-ubjson, its peer: the same bytes for every option, the
same values read back, the same exceptions; and what mox reads beyond it."""
import collections
import io
import itertools
import os
import re
from decimal import Decimal

import pytest
import ubjson

import mox

def _moved_to_front():
    ordered = collections.OrderedDict(a=1, b=2, c=3)
    ordered.move_to_end('c', last=False)
    return ordered


VALUES = [
    None, True, False,
    0, 1, 127, 128, 255, 256, -1, -128, -129, 32767, 32768, -32768, -32769,
    2**30 - 1, 2**30, -2**30 + 1, -2**30, 2**60 - 1, 2**60, -2**60 + 1, -2**60, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 2**63 - 1, -2**63, 2**63, -2**63 - 1, 2**64 + 7,
    0.0, -0.0, 1.5, 0.1, -2.75e10, 1e300, 1e-310, 3.4e38, 3.5e38, 1e39, 1.18e-38, 1.17e-38, 2.23e-308,
    2.22e-308, float('inf'), float('-inf'), float('nan'),
    '', 'a', '\x00', 'ab', 'é', '日本', 'x' * 255, 'y' * 256, 'z' * 70000,
    b'', b'\x00', b'ab', bytearray(b'xyz'), bytes(range(256)) * 2,
    [], (), [1, 'a', None], (1.5, [2, [3, [4]]]), list(range(300)), [[]] * 3,
    [[i, [i] * 3] for i in range(5000)],
    {}, {'a': 1}, {'b': 1, 'a': 2, 'c': [1, {}]}, {'': None, 'é': {'x': b'1'}},
    {str(i): i for i in range(300)},
    Decimal('1.5'), Decimal('-0'), Decimal('1e1000'), Decimal('-12.5e-7'),
    Decimal('nan'), Decimal('-inf'), Decimal('snan'),
    memoryview(b'ab'), range(3), collections.OrderedDict(b=1, a=2), _moved_to_front(),
]

OPTIONS = [dict(container_count=c, no_float32=f, sort_keys=s)
           for c, f, s in itertools.product((False, True), repeat=3)]


@pytest.mark.parametrize('options', OPTIONS, ids=lambda o: '-'.join(k for k, v in o.items() if v) or 'defaults')
def test_bytes_and_values_as_the_peer(options):
    for value in VALUES:
        expected = ubjson.dumpb(value, **options)
        assert mox.dumpb(value, **options) == expected, value
        # repr, so that NaN, -0.0 and Decimal('-0') compare as written
        assert repr(mox.loadb(expected)) == repr(ubjson.loadb(expected)), value


def test_documents_larger_and_smaller_than_the_last():
    # A document is written straight into a bytes object of the last one's
    # size when the last was large: one that outgrows it, in a flat list or
    # nested, is written again; a default function is called once per object.
    def records(count, width):
        return [{'id': i, 'name': 'n' * width, 'values': [i, i / 2]} for i in range(count)]
    calls = []
    def default(obj):
        calls.append(obj)
        return str(obj)
    for value in [records(2000, 40), records(2000, 40), list(range(200000)), records(9000, 40),
                  records(2000, 40), records(2000, 400), b'x' * 300000, records(10, 1)]:
        assert mox.dumpb(value) == ubjson.dumpb(value)
        assert mox.dumpb(value, container_count=True) == ubjson.dumpb(value, container_count=True)
    tail = [1.5] * 100000 + [{1, 2}]
    assert mox.dumpb([0] * 1000, default=default) == ubjson.dumpb([0] * 1000)
    assert mox.dumpb(tail, default=default) == ubjson.dumpb(tail, default=default)
    assert len(calls) == 2, 'default() was called again for an object written twice'


def test_load_options_as_the_peer():
    document = ubjson.dumpb({'b': [b'raw', {'k': 1}], 'a': b'', 'c': {'d': {}}}, container_count=True)
    for options in [dict(no_bytes=True), dict(object_hook=lambda d: sorted(d.items())),
                    dict(object_pairs_hook=list), dict(object_pairs_hook=collections.OrderedDict,
                                                       object_hook=dict),
                    dict(intern_object_keys=True)]:
        assert mox.loadb(document, **options) == ubjson.loadb(document, **options), options
    key = ''.join(['inter', 'ned'])
    loaded = mox.loadb(mox.dumpb([{key: 1}, {key: 2}]), intern_object_keys=True)
    assert list(loaded[0])[0] is list(loaded[1])[0]


def test_default_and_refused_objects():
    class Point:
        def __init__(self, x):
            self.x = x

    as_dict = lambda p: {'x': p.x}  # noqa: E731
    value = [Point(1), {'p': Point(Point(2))}]
    chained = lambda o: o.x if isinstance(o.x, Point) else as_dict(o)  # noqa: E731
    assert mox.dumpb(value, default=chained) == ubjson.dumpb(value, default=chained)

    circular = []
    circular.append([circular])
    for obj, kwargs, error in [
            (object(), {}, 'EncoderException'),
            ({1: 2}, {}, 'EncoderException'),
            ({'a': {(1,): 2}}, {}, 'EncoderException'),
            ([object()], dict(default=lambda o: o), RecursionError),
            (object(), dict(default=lambda o: [o]), RecursionError),
            (circular, {}, ValueError),
            ('\ud800', {}, UnicodeEncodeError)]:
        for module in (mox, ubjson):
            with pytest.raises(getattr(module, error) if isinstance(error, str) else error):
                module.dumpb(obj, **kwargs)
    deepest = []
    for _ in range(1023):
        deepest = [deepest]
    loaded, depth = mox.loadb(mox.dumpb(deepest)), 1  # as deep as mox reads
    while loaded:
        loaded, depth = loaded[0], depth + 1
    assert depth == 1024
    with pytest.raises(RecursionError):
        mox.dumpb([deepest])
    assert issubclass(mox.EncoderException, TypeError) and issubclass(mox.DecoderException, ValueError)


# Inputs mox refuses, and the byte offset of the damage: the first byte of a
# wrong marker or text, or the input's length when it ends inside a value;
# and what python3-ubjson makes of them.
PEER_REFUSES = ubjson.DecoderException
REFUSED = [
    (b'', 0, PEER_REFUSES), (b'X', 0, PEER_REFUSES), (b'[U\x01X', 3, PEER_REFUSES),
    (b'{U\x01a}', 4, PEER_REFUSES), (b'SU\x05ab', 5, PEER_REFUSES), (b'[#U\x02U\x01', 6, PEER_REFUSES),
    (b'[$X#U\x01\x00', 2, PEER_REFUSES), (b'C\x80', 1, PEER_REFUSES), (b'HU\x021A', 3, PEER_REFUSES),
    (b'SU\x01\xff', 4, PEER_REFUSES), (b'[SU\x02ok{U\x02\xc3\x28U\x01}]', 11, PEER_REFUSES),
    (b'[[$U#U\x02\xc3\x28SU\x02\xc3\x28]', 14, PEER_REFUSES),  # the text's own bytes, not their first match
    (b'[#i\xffU\x01', 2, PEER_REFUSES),
    (b'HU\x03nan', 3, None),            # the peer reads Decimal('NaN'); no JSON number, so mox refuses it
    (b'[' * 1100, 1025, RecursionError),  # mox's nesting limit is 1024
]


@pytest.mark.parametrize('data, position, peer_error', REFUSED)
def test_refused_inputs_give_their_position(data, position, peer_error):
    with pytest.raises(mox.DecoderException) as raised:
        mox.loadb(data)
    assert raised.value.position == position == raised.value.args[1]
    assert raised.value.args[0].endswith(' (at byte %d)' % position)
    if peer_error:
        with pytest.raises(peer_error):
            ubjson.loadb(data)


@pytest.mark.parametrize('between', [0, 40])  # damage read ahead of the hook's call, or only after it
def test_damage_outweighs_what_building_raised(between):
    def hook(members):
        raise KeyError('hook')

    data = b'[{U\x01aU\x01}' + b'U\x01' * between + b'X'
    with pytest.raises(mox.DecoderException) as raised:
        mox.loadb(data, object_hook=hook)
    assert raised.value.position == len(data) - 1
    with pytest.raises(KeyError):
        mox.loadb(data[:-1] + b']', object_hook=hook)


def test_truncation_at_every_length():
    document = mox.dumpb({'a': [1, 2.5, 'text', None, True, b'xy', {'k': -300}], 'b': 'SSS', 'n': 2**40,
                          'h': Decimal('1.25'), 'f': 1e-320}, container_count=True)
    for length in range(len(document)):
        with pytest.raises(mox.DecoderException) as raised:
            mox.loadb(document[:length])
        assert raised.value.position == length


# What mox reads and python3-ubjson refuses.
READ_BEYOND = [
    (b'[$U]', b''),                          # typed without a count
    (b'[$i\x01\x02]', [1, 2]),
    (b'{$UU\x01a\x05}', {'a': 5}),
    (b'\x00\x00U\x07', 7),                   # zero padding before the value
    (b'NNU\x07', 7),                         # no-ops before it
    (b'{U\x01aNU\x01bZ}', {'b': None}),      # a no-op member is left out
    (b'{U\x01\xffNU\x01bZ}', {'b': None}),    # its key unread, UTF-8 or not
    (b'[$i#[U\x02U\x03]\x01\x02\x03\x04\x05\x06', [[1, 3, 5], [2, 4, 6]]),  # n-d: first index fastest
    (b'[$U#@\x02U\x02U\x00', []),            # n-d without elements
]


@pytest.mark.parametrize('data, expected', READ_BEYOND)
def test_reads_beyond_the_peer(data, expected):
    assert mox.loadb(data) == expected


def test_dump_and_load_on_files():
    stream = io.BytesIO()
    mox.dump({'a': [1, 2]}, stream, container_count=True)
    mox.dump('next', stream)
    stream.seek(0)
    assert mox.load(stream) == {'a': [1, 2]}
    assert mox.load(stream) == 'next'  # the first load left the stream after its document
    assert mox.loadb(bytearray(b'U\x05')) == mox.loadb(memoryview(b'xU\x05')[1:]) == 5
    assert mox.loadb(b'U\x01[') == 1 == ubjson.loadb(b'U\x01[')  # bytes after the document are not read
    with pytest.raises(mox.DecoderException):
        mox.load(io.BytesIO(b''))
    with pytest.raises(TypeError):
        mox.load(io.StringIO('U'))


def test_readme_examples_run(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)  # for the files they write
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'README.md')
    blocks = re.findall(r'\n```python\n(.*?)\n```', open(readme, encoding='utf-8').read(), re.S)
    local = [block for block in blocks if 'Client(' not in block]  # the Dask one needs a scheduler
    assert len(local) >= 2
    for block in local:
        exec(compile(block, 'README.md', 'exec'), {})
