// Where the rows of a channel lie: the side of a segment's grid and the byte ranges a read of
// chosen rows fetches, merged for fetching or row by row.
#define PY_SSIZE_T_CLEAN
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "python/engine/archive_methods_py.hpp"
#include "python/engine/archive_object_py.hpp"
#include "python/engine/engine_values_py.hpp"
#include "reader/fetched_reads.hpp"
#include "reader/row_reads.hpp"

namespace zel {

// side(channel, segment): the side of the square grid of the channel's segment.
PyObject* archive_side(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* channel;
    Py_ssize_t channel_length;
    unsigned char segment;
    if (!PyArg_ParseTuple(args, "s#b:side", &channel, &channel_length, &segment)) return nullptr;
    auto open = open_or_raise(self);
    if (!open) return nullptr;
    auto grid = segment_grid(
        open->file, std::string_view(channel, static_cast<size_t>(channel_length)), segment);
    if (!grid) return raise_engine_error(std::move(grid).error());
    return PyLong_FromUnsignedLongLong(grid->side);
  });
}

// plan(channel, segments, row_start, row_step, row_count, max_gap, max_block): the merged
// byte ranges [(offset, length)] that a read of those rows needs, ascending.
PyObject* archive_plan(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* channel;
    Py_ssize_t channel_length;
    PyObject* segment_list;
    long long row_start, row_step, row_count;
    unsigned long long max_gap, max_block;
    if (!PyArg_ParseTuple(args, "s#OLLLKK:plan", &channel, &channel_length, &segment_list,
                          &row_start, &row_step, &row_count, &max_gap, &max_block)) {
      return nullptr;
    }
    std::vector<uint8_t> segments;
    auto open = open_for_rows(self, row_count, segment_list, segments);
    if (!open) return nullptr;
    return ranges_to_py(plan_row_ranges(
        open->file, std::string_view(channel, static_cast<size_t>(channel_length)), segments,
        row_start, row_step, static_cast<uint64_t>(row_count), RangePolicy{max_gap, max_block}));
  });
}

// row_spans(channel, segments, row_start, row_step, row_count): of each requested row of each
// segment, segment by segment, (first byte, end) of the bytes its members' read needs, or None
// when none of its members can be located. One call for what plan gives row by row.
PyObject* archive_row_spans(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* channel;
    Py_ssize_t channel_length;
    PyObject* segment_list;
    long long row_start, row_step, row_count;
    if (!PyArg_ParseTuple(args, "s#OLLL:row_spans", &channel, &channel_length, &segment_list,
                          &row_start, &row_step, &row_count)) {
      return nullptr;
    }
    std::vector<uint8_t> segments;
    auto open = open_for_rows(self, row_count, segment_list, segments);
    if (!open) return nullptr;
    if (!segments.empty() &&
        static_cast<unsigned long long>(row_count) > PY_SSIZE_T_MAX / segments.size()) {
      PyErr_SetString(PyExc_OverflowError, "too many rows");
      return nullptr;
    }
    const std::vector<std::optional<ByteRange>> spans =
        plan_row_spans(open->file, std::string_view(channel, static_cast<size_t>(channel_length)),
                       segments, row_start, row_step, static_cast<uint64_t>(row_count));
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(spans.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < spans.size(); ++i) {
      PyObject* item;
      if (spans[i]) {
        item = Py_BuildValue("(KK)", static_cast<unsigned long long>(spans[i]->offset),
                             static_cast<unsigned long long>(spans[i]->offset + spans[i]->length));
        if (item == nullptr) return nullptr;
      } else {
        Py_INCREF(Py_None);
        item = Py_None;
      }
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
    }
    return list.release();
  });
}

}  // namespace zel
