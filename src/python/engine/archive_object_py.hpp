// The Archive type: an open data file shared by the engine's entry points. Its methods live
// with what they bind; this holds the object, its construction and its lifetime.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "python/engine/open_archive.hpp"
#include "python/py_ref.hpp"

namespace zel {

// The open file of an Archive, or null with a ValueError when it is closed.
std::shared_ptr<OpenArchive> open_or_raise(PyObject* self);

// What a request for rows checks once its arguments are parsed, in this order: a row count that
// is not negative, the file still open, the segments as numbers; `segments` receives those.
// The open file, or null with an exception set.
std::shared_ptr<OpenArchive> open_for_rows(PyObject* self, long long row_count,
                                           PyObject* segment_list, std::vector<uint8_t>& segments);

// A new Archive object over `open`; `identity` is None for an object fetched from elsewhere.
PyObject* new_archive(std::shared_ptr<OpenArchive> open, PyRef identity);

// Creates the Archive type and adds it to `module`; false with an exception set.
bool add_archive_type(PyObject* module);

}  // namespace zel
