// The Archive's methods, each defined beside what it binds: summaries_py.cpp, header_values_py.cpp,
// row_plans_py.cpp, row_reads_py.cpp and fetched_pieces_py.cpp.
#pragma once

#include <Python.h>

namespace zel {

// What the archive holds.
PyObject* archive_info(PyObject* self, PyObject*);
PyObject* archive_channel_info(PyObject* self, PyObject* args);
PyObject* archive_sample_counts(PyObject* self, PyObject*);
PyObject* archive_non_deflate_members(PyObject* self, PyObject* args);
// Its header.
PyObject* archive_header_items(PyObject* self, PyObject*);
PyObject* archive_header_walk(PyObject* self, PyObject* args);
// Where the rows lie.
PyObject* archive_side(PyObject* self, PyObject* args);
PyObject* archive_plan(PyObject* self, PyObject* args);
PyObject* archive_row_spans(PyObject* self, PyObject* args);
PyObject* archive_index_slice(PyObject* self, PyObject* args);
// Reading them.
PyObject* archive_read(PyObject* self, PyObject* args);

}  // namespace zel
