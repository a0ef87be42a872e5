// The engine's module-level summary entry point; the Archive's own are in archive_methods_py.hpp.
#pragma once

#include <Python.h>

namespace zel {

// non_deflate_header(path): [(member name, method)] of the header member when it is no DEFLATE
// stream.
PyObject* engine_non_deflate_header(PyObject*, PyObject* args);

}  // namespace zel
