// The Archive type: construction from a path, its table of methods, closing and identity.
#define PY_SSIZE_T_CLEAN
#include "python/engine/archive_object_py.hpp"

#include <new>
#include <optional>
#include <string>
#include <utility>

#include "python/engine/archive_methods_py.hpp"
#include "python/engine/engine_values_py.hpp"
#include "python/engine/released_lock_py.hpp"

namespace zel {

namespace {

struct ArchiveObject {
  PyObject_HEAD std::shared_ptr<OpenArchive> open;  // null once closed
  PyObject* identity;  // owned: (device, inode, size, mtime ns, ctime ns)
};

ArchiveObject* as_archive(PyObject* self) { return reinterpret_cast<ArchiveObject*>(self); }

PyObject* archive_type = nullptr;  // made once with the module, which keeps it alive

// A new Archive object that owns `open` and `identity`.
PyObject* wrap_archive(PyTypeObject* type, std::shared_ptr<OpenArchive> open, PyRef identity) {
  PyRef self = PyRef::steal(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  new (&as_archive(self.get())->open) std::shared_ptr<OpenArchive>(std::move(open));
  as_archive(self.get())->identity = identity.release();  // owned by the object
  return self.release();
}

PyObject* archive_new_impl(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "file_members", nullptr};
  PyObject* converted = nullptr;  // a new reference to bytes once converted
  int file_members = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|$p:Archive", const_cast<char**>(keywords),
                                   PyUnicode_FSConverter, &converted, &file_members)) {
    return nullptr;
  }
  PyRef path_bytes = PyRef::steal(converted);
  std::string path(PyBytes_AS_STRING(path_bytes.get()),
                   static_cast<size_t>(PyBytes_GET_SIZE(path_bytes.get())));

  // Opening walks the whole central directory: other threads may run meanwhile.
  std::optional<Result<ZelDataFIle>> opened;
  {
    const ReleasedLock released;
    // Filed on the open's own walk for a caller about to summarize the whole file; else at the
    // first ask, for only the channel asked for.
    opened.emplace(ZelDataFIle::create(
        std::move(path), file_members ? MemberFiling::kAtOpen : MemberFiling::kWhenAsked));
  }
  if (!*opened) return raise_engine_error(std::move(*opened).error());
  auto open = std::make_shared<OpenArchive>(std::move(**opened));
  auto identity = open->file.reader.source().file()->identity();
  if (!identity) return raise_engine_error(std::move(identity).error());

  PyRef identity_tuple = PyRef::steal(Py_BuildValue(
      "(KKKLL)", static_cast<unsigned long long>(identity->device),
      static_cast<unsigned long long>(identity->inode),
      static_cast<unsigned long long>(identity->size),
      static_cast<long long>(identity->modified_ns), static_cast<long long>(identity->changed_ns)));
  if (!identity_tuple) return nullptr;
  return wrap_archive(type, std::move(open), std::move(identity_tuple));
}

PyObject* archive_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&] { return archive_new_impl(type, args, kwargs); });
}

void archive_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  ArchiveObject* archive = as_archive(self);
  // A read on another thread holds its own share; the file closes when that read ends.
  archive->open.~shared_ptr();
  Py_XDECREF(archive->identity);
  type->tp_free(self);
  Py_DECREF(type);
}

// size(): the length of the archive's file or object.
PyObject* archive_size(PyObject* self, PyObject*) {
  auto open = open_or_raise(self);
  if (!open) return nullptr;
  return PyLong_FromUnsignedLongLong(open->file.reader.source().size());
}

PyObject* archive_close(PyObject* self, PyObject*) {
  // Returns at once: reads running on other threads hold their own share of the open file,
  // which closes when the last of them ends.
  as_archive(self)->open.reset();
  Py_RETURN_NONE;
}

PyObject* archive_closed(PyObject* self, void*) {
  return PyBool_FromLong(as_archive(self)->open == nullptr);
}

PyObject* archive_identity(PyObject* self, void*) {
  Py_INCREF(as_archive(self)->identity);
  return as_archive(self)->identity;
}

PyMethodDef archive_methods[] = {
    {"info", archive_info, METH_NOARGS,
     "info()\n--\n\n(records, [(name, data type, base unit, units, {segment: members})])"},
    {"channel_info", archive_channel_info, METH_VARARGS,
     "channel_info(name)\n--\n\n(name, data type, base unit, units, {segment: count}, {segment: "
     "(fewest, most, short positions)}) of one channel, or None"},
    {"sample_counts", archive_sample_counts, METH_NOARGS,
     "sample_counts()\n--\n\n{channel: {segment: (fewest, most, short positions)}}"},
    {"non_deflate_members", archive_non_deflate_members, METH_VARARGS,
     "non_deflate_members(channel, segments, limit)\n--\n\n"
     "[(member name, method)] of the channel's members that are no DEFLATE streams."},
    {"header_items", archive_header_items, METH_NOARGS,
     "header_items()\n--\n\nEvery header value as (dotted key, value)."},
    {"header_walk", archive_header_walk, METH_VARARGS,
     "header_walk(prefix)\n--\n\nThe header's nodes in natural order as (depth, name, value or "
     "None)."},
    {"side", archive_side, METH_VARARGS,
     "side(channel, segment)\n--\n\nThe side of the square grid of the channel's segment."},
    {"plan", archive_plan, METH_VARARGS,
     "plan(channel, segments, row_start, row_step, row_count, max_gap, max_block)\n--\n\n"
     "The merged byte ranges [(offset, length)] that a read of those rows needs."},
    {"row_spans", archive_row_spans, METH_VARARGS,
     "row_spans(channel, segments, row_start, row_step, row_count)\n--\n\n"
     "Of each row of each segment, (first byte, end) of its members, or None."},
    {"index_slice", archive_index_slice, METH_VARARGS,
     "index_slice(channel, segments, version)\n--\n\n"
     "The channel's members in those segments, with the header, size and version, as bytes."},
    {"size", archive_size, METH_NOARGS, "size()\n--\n\nThe length of the archive."},
    {"read", archive_read, METH_VARARGS,
     "read(channel, segments, unit, row_start, row_step, row_count, threads, out)\n--\n\n"
     "Fills out with the chosen rows of the channel's segments."},
    {"close", archive_close, METH_NOARGS, "close()\n--\n\nCloses the file."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef archive_getset[] = {
    {"closed", archive_closed, nullptr, "Whether the file is closed.", nullptr},
    {"identity", archive_identity, nullptr,
     "(device, inode, size, modification ns, change ns) of the open file.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot archive_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(archive_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(archive_dealloc)},
    {Py_tp_methods, archive_methods},
    {Py_tp_getset, archive_getset},
    {Py_tp_doc, const_cast<char*>("Archive(path)\n--\n\nAn open data file.")},
    {0, nullptr}};

PyType_Spec archive_spec = {"zel_data_tools._engine.Archive", sizeof(ArchiveObject), 0,
                            Py_TPFLAGS_DEFAULT, archive_slots};

}  // namespace

std::shared_ptr<OpenArchive> open_or_raise(PyObject* self) {
  std::shared_ptr<OpenArchive> open = as_archive(self)->open;
  if (!open) PyErr_SetString(PyExc_ValueError, "I/O operation on a closed file");
  return open;
}

std::shared_ptr<OpenArchive> open_for_rows(PyObject* self, long long row_count,
                                           PyObject* segment_list, std::vector<uint8_t>& segments) {
  if (row_count < 0) {
    PyErr_SetString(PyExc_ValueError, "row_count must not be negative");
    return nullptr;
  }
  std::shared_ptr<OpenArchive> open = open_or_raise(self);
  if (!open || !segments_from_py(segment_list, segments)) return nullptr;
  return open;
}

PyObject* new_archive(std::shared_ptr<OpenArchive> open, PyRef identity) {
  return wrap_archive(reinterpret_cast<PyTypeObject*>(archive_type), std::move(open),
                      std::move(identity));
}

bool add_archive_type(PyObject* module) {
  PyRef type = PyRef::steal(PyType_FromSpec(&archive_spec));
  if (!type) return false;
  archive_type = type.get();  // the module keeps it alive for the process
  if (PyModule_AddObject(module, "Archive", type.get()) < 0) return false;
  (void)type.release();  // PyModule_AddObject stole it
  return true;
}

}  // namespace zel
