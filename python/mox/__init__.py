"""Universal Binary JSON for Python over mox, in python3-ubjson's interface.

``import mox as ubjson`` works for code written for python3-ubjson: dumpb,
dump, loadb and load take the same arguments, write the same bytes for the
same options and map values the same way; EncoderException and
DecoderException are raised where it raises them, the latter with the byte
position.

Beyond python3-ubjson:

- loadb and load read what mox reads: typed containers without a count,
  zero bytes of padding before a value, no-ops anywhere (left out, also as
  object members), and n-dimensional arrays (nested lists, first dimension
  outermost).
- ``numpy=True`` gives typed numeric arrays as numpy arrays of their dtype
  and shape; dumpb writes numpy arrays as typed counted arrays.
- iterload reads a stream of documents one after another.
- iterevents walks a document of any size event by event, and iterrecords
  gives the elements of a top-level array one at a time, both reading the
  file a chunk at a time in memory that does not grow with the document.
"""
from collections.abc import Mapping, Sequence
from decimal import Decimal

from . import _mox
from ._errors import DecoderException, EncoderException

__all__ = ['dumpb', 'dump', 'loadb', 'load', 'iterload', 'iterevents', 'iterrecords', 'EncoderException',
           'DecoderException']
__version__ = '0.1.0'

_mox._init(DecoderException, EncoderException, Decimal, Mapping, Sequence)


def dumpb(obj, container_count=False, sort_keys=False, no_float32=True, default=None):
    """Returns obj as UBJSON bytes.

    Args:
        obj: the object to encode.
        container_count (bool): give arrays and objects a count (empty ones
            too) instead of a closing marker.
        sort_keys (bool): write the members of mappings in key order.
        no_float32 (bool): never write float32 (except for zero); with
            False, floats whose magnitude is from 1.18e-38 to 3.4e38 are
            written as float32, losing precision.
        default (callable): called with an object that cannot be written;
            returns one that can, or raises EncoderException.

    Raises:
        EncoderException: an object of a type that cannot be written, or a
            mapping key that is not a str.

    Types as python3-ubjson writes them: None null; bool true or false; int
    the smallest of uint8, int8, int16, int32, int64, a high-precision number
    beyond; float float64 (float32 as above; zero float32; subnormals as
    their exact decimal value; NaN and infinities null); Decimal a
    high-precision number (null when not finite); str a string (a char when
    one byte long in UTF-8); bytes and bytearray a typed uint8 array;
    Mapping an object; Sequence an array.

    numpy (when the caller has imported it): an array of int8, uint8, int16,
    int32, int64, float32 or float64 becomes a typed array with a count
    (uint16 and uint32 are widened to int32 and int64, uint64 to int64 when
    its values fit, float16 to float32), big-endian whatever the host; an
    array of two or more dimensions becomes an n-dimensional array with its
    elements first index fastest, as loadb(..., numpy=True) reads it back to
    the same shape. An array without elements becomes an empty typed array
    (its shape is lost). Arrays of other dtypes, and numpy scalars, are
    written as their Python values (tolist(), item()).
    """
    return _mox.dumpb(obj, container_count, sort_keys, no_float32, default)


def dump(obj, fp, container_count=False, sort_keys=False, no_float32=True, default=None):
    """Writes obj as UBJSON to fp, anything with write(bytes). See dumpb()."""
    fp.write(_mox.dumpb(obj, container_count, sort_keys, no_float32, default))


def loadb(chars, no_bytes=False, object_hook=None, object_pairs_hook=None, intern_object_keys=False, numpy=False):
    """Returns the value of the UBJSON document at the start of chars.

    Args:
        chars: bytes, bytearray or any contiguous buffer.
        no_bytes (bool): give typed uint8 arrays as lists of ints, not bytes.
        object_hook (callable): called with each object's dict; its result
            stands for the object.
        object_pairs_hook (callable): called with each object's list of
            (key, value) pairs, in input order; takes precedence over
            object_hook.
        intern_object_keys (bool): intern the keys of objects.
        numpy (bool): give typed arrays of int8, int16, int32, int64,
            float32 and float64 (and uint8 ones with no_bytes, or of two or
            more dimensions) as numpy arrays of that dtype, in host byte
            order, over the block their elements were gathered into (no
            further copy); n-dimensional arrays get their shape, first index
            fastest (Fortran order).

    Raises:
        DecoderException: the input is damaged or ends inside the value;
            position is the byte offset where (the first byte of a wrong
            value or marker, or the input's length for one cut short).

    Values as python3-ubjson gives them: null None; true and false bool;
    integers int; float32 and float64 float; high-precision numbers
    Decimal; chars and strings str; typed uint8 arrays bytes (unless
    no_bytes); arrays list; objects dict. Bytes after the document are not
    read.

    Read beyond python3-ubjson: typed containers without a count (closed by
    their marker), zero bytes of padding before the value, no-ops before the
    value and as object members (left out like array no-ops), and
    n-dimensional arrays, as nested lists (first dimension outermost) or,
    with numpy, numpy arrays.
    """
    return _mox.loadb(chars, no_bytes, object_hook, object_pairs_hook, intern_object_keys, numpy)


def _read_all(fp):
    data = fp.read()
    if not isinstance(data, (bytes, bytearray)):
        raise TypeError('load() needs a file opened in binary mode, got %s' % type(data).__name__)
    return data


def load(fp, no_bytes=False, object_hook=None, object_pairs_hook=None, intern_object_keys=False, numpy=False):
    """Returns the value of the UBJSON document read from fp. See loadb().

    fp is read to its end; when it can seek, it is left just after the
    document, as python3-ubjson leaves it.
    """
    data = _read_all(fp)
    status, value, end = _mox.decode_at(data, 0, 0, no_bytes, object_hook, object_pairs_hook, intern_object_keys,
                                        numpy)
    if status != 'value':
        raise DecoderException('Insufficient input', len(data))
    if end < len(data) and fp.seekable():
        fp.seek(end - len(data), 1)
    return value


def iterload(fp, no_bytes=False, object_hook=None, object_pairs_hook=None, intern_object_keys=False, numpy=False,
             chunk_size=1 << 20):
    """Yields the values of the UBJSON documents stored one after another in
    fp, read chunk_size bytes at a time: only the document being read, and
    the rest of its chunk, are held at once. Zero bytes of padding and
    no-ops between documents are skipped. Ends cleanly at the end of the
    input; raises DecoderException for a document cut short or damaged,
    with its position from the start of the stream. Options as for loadb().
    """
    buffer = bytearray()
    start = 0     # where the next document begins in buffer
    base = 0      # the stream offset of buffer[0]
    at_end = False
    wanted = chunk_size
    while True:
        if start < len(buffer):
            status, value, end = _mox.decode_at(buffer, start, base + start, no_bytes, object_hook,
                                                object_pairs_hook, intern_object_keys, numpy)
            if status == 'value':
                yield value
                start = end
                wanted = chunk_size
                continue
            if at_end:
                if status == 'end':
                    return
                raise DecoderException('Insufficient input', base + len(buffer))
            # a document larger than the chunks: read as much again as is
            # held, so that it is read over only a few times in all
            wanted = max(chunk_size, len(buffer) - start)
        elif at_end:
            return
        chunk = fp.read(wanted)
        if not chunk:
            at_end = True
            continue
        del buffer[:start]
        base += start
        start = 0
        buffer += chunk


class _Events:
    """The iterator iterevents() returns."""

    def __init__(self, fp, chunk_size, numpy):
        self._cursor = _mox.Cursor(fp, chunk_size)
        self._numpy = numpy

    def __iter__(self):
        return self

    def __next__(self):
        event = self._cursor.event(self._numpy)
        if event is None:
            raise StopIteration
        return event

    def skip(self):
        """Skips the rest of the innermost open container, its 'end' event
        included (before any event: the whole next document)."""
        self._cursor.skip()


def iterevents(fp, chunk_size=1 << 16, numpy=False):
    """Walks the UBJSON read from fp (anything with read(n) giving bytes)
    event by event, without building the document: fp is read chunk_size
    bytes at a time, and memory stays the same whatever the document's
    size. Documents stored one after another come one after another.

    Yields (kind, depth, value) tuples; depth counts the containers open
    around the value (0 at the top; an 'end' has its container's depth):

        'scalar'   None, True, False, an int or a float
        'text'     a str (a Decimal for a high-precision number), its
                   pieces joined: a single text is held whole
        'key'      an object's key, a str; its value's events follow
        'array'    an array begins: its count, None when it has none, or a
                   tuple of dimensions for an n-dimensional array (its
                   elements then come first index fastest)
        'object'   an object begins: its count, or None
        'end'      the innermost open container ends; value None
        'numbers'  a chunk of a typed array of numbers, as an array.array
                   (a numpy array of the dtype with numpy=True); a typed
                   array comes in one or more chunks of up to 64 KiB
        'empties'  (element, count): count elements of a typed array of
                   null, true or false, element None, True or False

    No-ops are left out. The iterator's skip() skips the rest of the
    innermost open container. Damage raises DecoderException with the byte
    position from the start of the stream (a text that is no UTF-8: the
    bytes read so far). The reader decodes a few events ahead, so damage
    may be raised at the end of a container some events before it.
    """
    return _Events(fp, chunk_size, numpy)


def iterrecords(fp, no_bytes=False, object_hook=None, object_pairs_hook=None, intern_object_keys=False,
                numpy=False, chunk_size=1 << 16):
    """Yields the elements of the UBJSON array read from fp one at a time,
    each as loadb() builds it: fp is read chunk_size bytes at a time and
    only the element being built is held, so a file of records larger than
    memory can be read. Arrays stored one after another give their elements
    one after another. Options as for loadb(). A typed array (of numbers,
    say) is built whole and its elements given from it.

    Raises:
        ValueError: a document that is not an array.
        DecoderException: damage, with its byte position from the start of
            the stream; the elements before it have been yielded.
    """
    for is_record, value in _records(fp, no_bytes, object_hook, object_pairs_hook, intern_object_keys, numpy,
                                     chunk_size):
        if not is_record:
            raise ValueError('iterrecords needs documents that are arrays, not %s' % type(value).__name__)
        yield value


def _records(fp, no_bytes, object_hook, object_pairs_hook, intern_object_keys, numpy, chunk_size):
    """(True, element) for each element of the top-level arrays, (False,
    document) for a document that is not an array."""
    for hook in (object_hook, object_pairs_hook):
        if hook is not None and not callable(hook):
            raise TypeError('object_hook and object_pairs_hook must be callable')
    cursor = _mox.Cursor(fp, chunk_size)
    while True:
        status, value = cursor.record(no_bytes, object_hook, object_pairs_hook, intern_object_keys, numpy)
        if status == 'end':
            return
        if status == 'array':  # typed: its elements are numbers, built whole
            for element in value:
                yield True, element
        else:
            yield status == 'element', value
