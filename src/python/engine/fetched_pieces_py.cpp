// The entry points over fetched pieces: locating the directory, opening from the pieces, and
// opening an index slice; MissingBytes says which bytes an open or a read lacked.
#define PY_SSIZE_T_CLEAN
#include "python/engine/fetched_pieces_py.hpp"

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "archive/member_needs.hpp"
#include "python/engine/archive_methods_py.hpp"
#include "python/engine/archive_object_py.hpp"
#include "python/engine/engine_values_py.hpp"
#include "python/engine/released_lock_py.hpp"
#include "reader/fetched_reads.hpp"
#include "reader/index_slice.hpp"

namespace zel {

namespace {

PyObject* missing_bytes_type = nullptr;  // made once, for the life of the process

}  // namespace

PyObject* raise_fetched_error(const FetchedBytes& fetched, ZelError&& error,
                              std::vector<ByteRange> lacking) {
  const std::optional<ByteRange> missing = fetched.missing();
  if (!missing) return raise_engine_error(std::move(error));
  lacking.push_back(*missing);
  PyRef ranges = PyRef::steal(ranges_to_py(joined_ranges(std::move(lacking))));
  if (!ranges) return nullptr;
  PyRef raised = PyRef::steal(PyObject_CallFunction(
      missing_bytes_type, "KK", static_cast<unsigned long long>(missing->offset),
      static_cast<unsigned long long>(missing->length)));
  if (!raised || PyObject_SetAttrString(raised.get(), "ranges", ranges.get()) < 0) return nullptr;
  PyErr_SetObject(missing_bytes_type, raised.get());
  return nullptr;
}

// Pieces of an object of `size` bytes from a sequence of (offset, bytes-like); nullptr with an
// exception set when they are no such sequence or do not fit the object.
std::shared_ptr<FetchedBytes> fetched_from_py(unsigned long long size, PyObject* pieces) {
  auto fetched = std::make_shared<FetchedBytes>(size);
  PyRef sequence = PyRef::steal(PySequence_Fast(pieces, "pieces must be a sequence"));
  if (!sequence) return nullptr;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence.get()); ++i) {
    unsigned long long offset;
    Py_buffer view;
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(sequence.get(), i), "Ky*:piece", &offset,
                          &view)) {
      return nullptr;
    }
    auto added = fetched->add(offset, std::span<const uint8_t>(static_cast<uint8_t*>(view.buf),
                                                               static_cast<size_t>(view.len)));
    PyBuffer_Release(&view);
    if (!added) {
      PyErr_SetString(PyExc_ValueError, message(added.error()).c_str());
      return nullptr;
    }
  }
  return fetched;
}

// directory_range(size, pieces): (offset, length) of the central directory of an object of
// `size` bytes, from pieces that hold its end records.
PyObject* engine_directory_range(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    unsigned long long size;
    PyObject* pieces;
    if (!PyArg_ParseTuple(args, "KO:directory_range", &size, &pieces)) return nullptr;
    std::shared_ptr<FetchedBytes> fetched = fetched_from_py(size, pieces);
    if (!fetched) return nullptr;
    auto range = directory_range(ByteSource(fetched));
    if (!range) return raise_fetched_error(*fetched, std::move(range).error());
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(range->offset),
                         static_cast<unsigned long long>(range->length));
  });
}

// open_fetched(location, size, pieces): an Archive over fetched pieces of an object of `size`
// bytes, opened as a file is; MissingBytes names bytes that the open needs and lacks, all that
// the pieces tell.
PyObject* engine_open_fetched(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* location;
    Py_ssize_t location_length;
    unsigned long long size;
    PyObject* pieces;
    if (!PyArg_ParseTuple(args, "s#KO:open_fetched", &location, &location_length, &size, &pieces)) {
      return nullptr;
    }
    std::shared_ptr<FetchedBytes> fetched = fetched_from_py(size, pieces);
    if (!fetched) return nullptr;
    std::optional<Result<ZelDataFIle>> opened;
    std::vector<ByteRange> lacking;
    {
      const ReleasedLock released;
      opened.emplace(
          ZelDataFIle::from_source(std::string(location, static_cast<size_t>(location_length)),
                                   ByteSource(fetched), MemberFiling::kWhenAsked));
      // Whatever else the pieces tell the open needs, so that it is fetched in the same round.
      if (!*opened && fetched->missing()) lacking = lacking_open_bytes(fetched);
    }
    if (!*opened) return raise_fetched_error(*fetched, std::move(*opened).error(), lacking);
    auto open = std::make_shared<OpenArchive>(std::move(**opened));
    return new_archive(std::move(open), PyRef::borrow(Py_None));
  });
}

// open_slice(location, size, version, blob): an Archive over an object of `size` bytes at
// `version` whose index holds only the members of an index slice; its reads take fetched
// pieces.
PyObject* engine_open_slice(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char *location, *version;
    Py_ssize_t location_length, version_length;
    unsigned long long size;
    Py_buffer blob;
    if (!PyArg_ParseTuple(args, "s#Ky#y*:open_slice", &location, &location_length, &size, &version,
                          &version_length, &blob)) {
      return nullptr;
    }
    // The blob is read with the lock released: a copy of its own keeps another thread from
    // changing it meanwhile.
    std::vector<uint8_t> bytes;
    {
      struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
      } const release{&blob};
      bytes.assign(static_cast<uint8_t*>(blob.buf), static_cast<uint8_t*>(blob.buf) + blob.len);
    }
    const std::string version_bytes(version, static_cast<size_t>(version_length));
    std::optional<Result<ZelDataFIle>> opened;
    {
      const ReleasedLock released;
      opened.emplace(open_index_slice(std::string(location, static_cast<size_t>(location_length)),
                                      ByteSource(std::make_shared<FetchedBytes>(size)),
                                      version_bytes, bytes));
    }
    if (!*opened) return raise_engine_error(std::move(*opened).error());
    auto open = std::make_shared<OpenArchive>(std::move(**opened));
    return new_archive(std::move(open), PyRef::borrow(Py_None));
  });
}

// index_slice(channel, segments, version): the blob of the channel's members in those segments,
// with the header and the object's size and version, that open_slice opens elsewhere.
PyObject* archive_index_slice(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char *channel, *version;
    Py_ssize_t channel_length, version_length;
    PyObject* segment_list;
    if (!PyArg_ParseTuple(args, "s#Oy#:index_slice", &channel, &channel_length, &segment_list,
                          &version, &version_length)) {
      return nullptr;
    }
    auto open = open_or_raise(self);
    if (!open) return nullptr;
    std::vector<uint8_t> segments;
    if (!segments_from_py(segment_list, segments)) return nullptr;
    auto blob =
        make_index_slice(open->file, std::string_view(channel, static_cast<size_t>(channel_length)),
                         segments, std::string_view(version, static_cast<size_t>(version_length)));
    if (!blob) return raise_engine_error(std::move(blob).error());
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(blob->data()),
                                     static_cast<Py_ssize_t>(blob->size()));
  });
}

bool add_missing_bytes_type(PyObject* module) {
  if (missing_bytes_type == nullptr) {
    missing_bytes_type =
        PyErr_NewException("zel_data_tools._engine.MissingBytes", PyExc_Exception, nullptr);
    if (missing_bytes_type == nullptr) return false;
  }
  Py_INCREF(missing_bytes_type);
  if (PyModule_AddObject(module, "MissingBytes", missing_bytes_type) < 0) {
    Py_DECREF(missing_bytes_type);
    return false;
  }
  return true;
}

}  // namespace zel
