// The entry points over pieces of an object that someone else fetched: where its directory
// lies, opening it from the pieces, and the MissingBytes exception that names what they lack.
#pragma once

#include <Python.h>

#include <memory>
#include <vector>

#include "archive/byte_source.hpp"
#include "error/zel_error.hpp"

namespace zel {

// Pieces of an object of `size` bytes from a sequence of (offset, bytes-like); nullptr with an
// exception set when they are no such sequence or do not fit the object.
std::shared_ptr<FetchedBytes> fetched_from_py(unsigned long long size, PyObject* pieces);

// When a read of `fetched` lacked bytes, raises MissingBytes(offset, length) of the first range
// it lacked, whose `ranges` attribute lists that one and `lacking` (everything else the caller
// knows to be needed), joined and ascending; else raises `error`. Returns nullptr.
PyObject* raise_fetched_error(const FetchedBytes& fetched, ZelError&& error,
                              std::vector<ByteRange> lacking = {});

// directory_range, open_fetched and open_slice.
PyObject* engine_directory_range(PyObject*, PyObject* args);
PyObject* engine_open_fetched(PyObject*, PyObject* args);
PyObject* engine_open_slice(PyObject*, PyObject* args);

// Creates the MissingBytes exception and adds it to `module`; false with an exception set.
bool add_missing_bytes_type(PyObject* module);

}  // namespace zel
