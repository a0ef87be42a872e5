// The engine's row reads: the Archive's read (in archive_methods_py.hpp) and the module's count
// of reading threads.
#pragma once

#include <Python.h>

namespace zel {

// Looks up threading.main_thread once, for telling whether a read runs on the thread that
// handles signals; false with an exception set.
bool find_main_thread_function();

// reading_threads(): the threads reading rows in this process now, calling threads included.
PyObject* engine_reading_threads(PyObject*, PyObject*);

}  // namespace zel
