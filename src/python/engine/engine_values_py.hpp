// What the engine's entry points share: the guard around their bodies, texts as Python sees
// them, segment numbers from a Python sequence and byte ranges as a Python list.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/byte_source.hpp"
#include "python/engine/engine_errors_py.hpp"
#include "python/entry_guard_py.hpp"
#include "python/py_ref.hpp"

namespace zel {

// Runs an entry point's body with the lock held; a C++ exception that escapes it becomes a
// MemoryError (memory ran out) or the engine's internal-fault SystemError.
template <class Body>
inline PyObject* guarded(Body body) noexcept {
  return guard_entry(body, raise_engine_fault);
}

// A new reference: `value` as text, undecodable bytes kept as surrogates.
inline PyObject* text(std::string_view value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()),
                              "surrogateescape");
}

inline PyObject* optional_text(const std::optional<std::string>& value) {
  if (!value) Py_RETURN_NONE;
  return text(*value);
}

// Segment numbers from a sequence of ints; false with an exception set.
inline bool segments_from_py(PyObject* segment_list, std::vector<uint8_t>& segments) {
  PyRef sequence = PyRef::steal(PySequence_Fast(segment_list, "segments must be a sequence"));
  if (!sequence) return false;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    const long segment = PyLong_AsLong(PySequence_Fast_GET_ITEM(sequence.get(), i));
    if (segment == -1 && PyErr_Occurred()) return false;
    if (segment < 0 || segment > 255) {
      PyErr_SetString(PyExc_OverflowError, "a segment lies between 0 and 255");
      return false;
    }
    segments.push_back(static_cast<uint8_t>(segment));
  }
  return true;
}

// A new reference: [(offset, length)] of `ranges`.
inline PyObject* ranges_to_py(const std::vector<ByteRange>& ranges) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(ranges.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < ranges.size(); ++i) {
    PyObject* item = Py_BuildValue("(KK)", static_cast<unsigned long long>(ranges[i].offset),
                                   static_cast<unsigned long long>(ranges[i].length));
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

}  // namespace zel
