// zel_data_tools._engine: the tools' own reader of data files. An Archive is an open data file
// whose reads release the interpreter lock and run on several threads; it shares the core's
// opening, catalogue, conversions and member names with the module, and none of its promises
// about the lock and standard output. Each file here binds one part: the Archive object, its
// summaries, header values, row plans and row reads, and the entry points over fetched pieces.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "python/engine/archive_object_py.hpp"
#include "python/engine/engine_errors_py.hpp"
#include "python/engine/fetched_pieces_py.hpp"
#include "python/engine/header_walk_py.hpp"
#include "python/engine/row_reads_py.hpp"
#include "python/engine/summaries_py.hpp"
#include "python/py_ref.hpp"
#include "reader/row_reads.hpp"

namespace zel {

namespace {

PyMethodDef engine_functions[] = {
    {"reading_threads", engine_reading_threads, METH_NOARGS,
     "reading_threads()\n--\n\nThe threads reading rows in this process now."},
    {"directory_range", engine_directory_range, METH_VARARGS,
     "directory_range(size, pieces)\n--\n\n"
     "(offset, length) of the central directory, from pieces that hold the end records."},
    {"open_fetched", engine_open_fetched, METH_VARARGS,
     "open_fetched(location, size, pieces)\n--\n\nAn Archive over fetched pieces."},
    {"open_slice", engine_open_slice, METH_VARARGS,
     "open_slice(location, size, version, blob)\n--\n\n"
     "An Archive whose index holds only the members of an index slice."},
    {"non_deflate_header", engine_non_deflate_header, METH_VARARGS,
     "non_deflate_header(path)\n--\n\n"
     "[(member name, method)] of the header member when it is no DEFLATE stream."},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef engine_module = {PyModuleDef_HEAD_INIT,
                             "zel_data_tools._engine",
                             "The tools' native reader of Zel data files.",
                             -1,
                             engine_functions,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};

}  // namespace

}  // namespace zel

PyMODINIT_FUNC PyInit__engine() {
  zel::PyRef module = zel::PyRef::steal(PyModule_Create(&zel::engine_module));
  if (!module) return nullptr;
  if (!zel::prepare_row_reads_for_fork()) {
    PyErr_SetString(PyExc_OSError, "cannot register the engine's fork handlers");
    return nullptr;
  }
  if (!zel::add_engine_error_type(module.get())) return nullptr;
  if (!zel::create_header_walk_type()) return nullptr;
  if (!zel::find_main_thread_function()) return nullptr;
  if (!zel::add_archive_type(module.get())) return nullptr;
  if (!zel::add_missing_bytes_type(module.get())) return nullptr;
  return module.release();
}
