"""Many UBJSON files as a Dask bag, and a bag back to files, on any Dask
scheduler (a distributed cluster included): one partition per file.

    import mox.dask
    bag = mox.dask.read_ubjson('data/*.ubj', records=True)
    mox.dask.to_ubjson(bag.filter(keep), 'kept/part-*.ubj')
"""
import glob
import os
import re

import dask
import dask.bag

import mox

__all__ = ['read_ubjson', 'to_ubjson']


def _natural_key(path):
    # part-2 before part-10
    return [int(piece) if piece.isdigit() else piece for piece in re.split(r'(\d+)', path)]


def _expand(paths_or_glob):
    if isinstance(paths_or_glob, (str, os.PathLike)):
        pattern = os.fspath(paths_or_glob)
        paths = sorted(glob.glob(pattern), key=_natural_key) if glob.has_magic(pattern) else [pattern]
    else:
        paths = [os.fspath(path) for path in paths_or_glob]
    if not paths:
        raise FileNotFoundError('no file matches %r' % (paths_or_glob,))
    return paths


def _read_records(path, load_options):
    # A generator, as dask's own text files give their lines: the elements
    # come one at a time from the event reader as the bag's tasks take them,
    # so neither the file's arrays nor the partition are ever held whole.
    options = dict(no_bytes=False, object_hook=None, object_pairs_hook=None, intern_object_keys=False,
                   numpy=False, chunk_size=1 << 16)
    unknown = set(load_options) - set(options)
    if unknown:
        raise TypeError('unexpected load options: %s' % ', '.join(sorted(unknown)))
    options.update(load_options)
    with open(path, 'rb') as stream:
        for is_record, value in mox._records(stream, **options):
            if not is_record:
                raise ValueError('%s: records=True needs documents that are arrays, not %s'
                                 % (path, type(value).__name__))
            yield value


def _read_file(path, records, load_options):
    if records:
        return _read_records(path, load_options)
    with open(path, 'rb') as stream:
        return list(mox.iterload(stream, **load_options))


def read_ubjson(paths_or_glob, records=False, **load_options):
    """A dask.bag of the documents in the files: one partition per file, one
    item per document (a file may hold several, one after another) or, with
    records=True, one per element of each document, which must be an array:
    those are read one element at a time (mox.iterrecords), so a file need
    not fit in a worker's memory.

    paths_or_glob is a path, a glob pattern (files in natural order: part-2
    before part-10) or a list of paths. load_options go to mox.iterload
    (no_bytes, object_hook, numpy, ...). Damaged files raise
    DecoderException when the bag is computed.
    """
    paths = _expand(paths_or_glob)
    parts = [dask.delayed(_read_file)(path, records, load_options) for path in paths]
    return dask.bag.from_delayed(parts)


def _write_partition(items, path, dump_options):
    directory = os.path.dirname(path)
    if directory:
        os.makedirs(directory, exist_ok=True)
    partial = path + '.partial'
    with open(partial, 'wb') as stream:
        for item in items:
            mox.dump(item, stream, **dump_options)
    os.replace(partial, path)  # a failed partition leaves no file that looks whole
    return path


def to_ubjson(bag, pattern, compute=True, name_function=str, **dump_options):
    """Writes each partition of the bag to a file of its own, its items as
    UBJSON documents one after another (read_ubjson reads them back, one item
    per document). The partition's number, through name_function, replaces
    the '*' in pattern ('out/part-*.ubj'). dump_options go to mox.dump
    (container_count, sort_keys, ...). Returns the paths in partition order,
    or with compute=False the delayed writes.
    """
    pattern = os.fspath(pattern)
    if pattern.count('*') != 1:
        raise ValueError('pattern needs exactly one "*" for the partition number: %r' % pattern)
    writes = [dask.delayed(_write_partition)(part, pattern.replace('*', name_function(i)), dump_options)
              for i, part in enumerate(bag.to_delayed())]
    if not compute:
        return writes
    return list(dask.compute(*writes))
