"""Builds mox's Python package: the extension compiles the library's own
sources from ../lib, so nothing needs to be built or installed first."""
import os

from setuptools import Extension, setup

here = os.path.dirname(os.path.abspath(__file__))
lib = os.path.normpath(os.path.join(here, '..', 'lib'))
library_sources = ['moxw.cpp', 'moxr.cpp', 'moxr_cursor.cpp', 'moxr_tree.cpp', 'moxr_access.cpp', 'mox_problem.cpp']
binding_sources = ['_module.cpp', '_decode.cpp', '_encode.cpp', '_numpy.cpp', '_stream.cpp']

extension = Extension(
    'mox._mox',
    sources=[os.path.join('mox', name) for name in binding_sources] + [os.path.join(lib, name) for name in library_sources],
    include_dirs=[lib],
    extra_compile_args=['-std=c++20', '-O2', '-fvisibility=hidden', '-Wall', '-Wextra'],
    libraries=['stdc++'],
    language='c++',
)

setup(
    name='mox',
    version='0.1.0',
    description="Universal Binary JSON for Python: python3-ubjson's interface over mox, with numpy arrays and Dask",
    packages=['mox'],
    ext_modules=[extension],
    python_requires='>=3.9',
)
