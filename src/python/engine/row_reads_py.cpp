// Reading rows into a caller's buffer with the interpreter lock released, from the file or from
// fetched pieces, and stopping for a signal handler's exception on the main thread.
#define PY_SSIZE_T_CLEAN
#include "python/engine/row_reads_py.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "python/engine/archive_methods_py.hpp"
#include "python/engine/archive_object_py.hpp"
#include "python/engine/engine_values_py.hpp"
#include "python/engine/fetched_pieces_py.hpp"
#include "python/engine/released_lock_py.hpp"
#include "reader/fetched_reads.hpp"
#include "reader/row_reads.hpp"

namespace zel {

namespace {

// threading.main_thread, which names the one thread that runs signal handlers (another one
// after a fork from a thread); held for the life of the process.
PyObject* main_thread_function = nullptr;

// Whether the calling thread, which holds the lock, is the main thread; -1 with an exception.
int on_main_thread() {
  PyRef thread = PyRef::steal(PyObject_CallNoArgs(main_thread_function));
  if (!thread) return -1;
  PyRef ident = PyRef::steal(PyObject_GetAttrString(thread.get(), "ident"));
  if (!ident) return -1;
  const unsigned long main_ident = PyLong_AsUnsignedLong(ident.get());
  if (main_ident == static_cast<unsigned long>(-1) && PyErr_Occurred()) return -1;
  return main_ident == PyThread_get_thread_ident() ? 1 : 0;
}

// A caller's buffer, held for the whole read.
class HeldBuffer {
 public:
  ~HeldBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  bool take(PyObject* object) {
    held_ =
        PyObject_GetBuffer(object, &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0;
    return held_;
  }
  Py_buffer& view() { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace

bool find_main_thread_function() {
  if (main_thread_function != nullptr) return true;
  PyRef threading = PyRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return false;
  main_thread_function = PyObject_GetAttrString(threading.get(), "main_thread");
  return main_thread_function != nullptr;
}

// read(channel, segments, unit, row_start, row_step, row_count, threads, out[, pieces]): fills
// `out`; with pieces, a sequence of (offset, bytes-like) fetched from the object, reads from
// them alone and raises MissingBytes for bytes they lack, naming all that the pieces tell.
// Otherwise fills `out`, C-contiguous float64 of (len(segments), row_count, side, 100) values; the
// core checks the rows against the grid and the number of values against the request.
PyObject* archive_read(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char *channel, *unit;
    Py_ssize_t channel_length, unit_length;
    PyObject *segment_list, *out, *pieces = Py_None;
    long long row_start, row_step, row_count;
    unsigned int threads;
    if (!PyArg_ParseTuple(args, "s#Os#LLLIO|O:read", &channel, &channel_length, &segment_list,
                          &unit, &unit_length, &row_start, &row_step, &row_count, &threads, &out,
                          &pieces)) {
      return nullptr;
    }
    std::vector<uint8_t> segments;
    auto open = open_for_rows(self, row_count, segment_list, segments);
    if (!open) return nullptr;
    // Fetched pieces: the read runs over readers of their own, with the file's index.
    std::shared_ptr<FetchedBytes> fetched;
    std::optional<ZipReader> fetched_reader;
    std::optional<ReaderPool> fetched_pool;
    if (pieces != Py_None) {
      fetched = fetched_from_py(open->file.reader.source().size(), pieces);
      if (!fetched) return nullptr;
      fetched_reader.emplace(ByteSource(fetched), open->file.reader.archive(),
                             std::vector<uint8_t>());
      fetched_pool.emplace(*fetched_reader);
    }
    ReaderPool& pool = fetched_pool ? *fetched_pool : open->pool;
    HeldBuffer buffer;
    if (!buffer.take(out)) return nullptr;
    const char* format = buffer.view().format;
    if (format == nullptr || std::string_view(format) != "d" ||
        buffer.view().len % static_cast<Py_ssize_t>(sizeof(double)) != 0) {
      PyErr_SetString(PyExc_ValueError, "out must be C-contiguous float64");
      return nullptr;
    }
    const RowRead request{
        std::string_view(channel, static_cast<size_t>(channel_length)),
        segments,
        std::string_view(unit, static_cast<size_t>(unit_length)),
        row_start,
        row_step,
        static_cast<uint64_t>(row_count),
        std::span<double>(static_cast<double*>(buffer.view().buf),
                          static_cast<size_t>(buffer.view().len) / sizeof(double)),
        std::max(threads, 1u)};
    // The lock is released for the read. Python runs signal handlers on its main thread only:
    // there the calling thread takes the lock back every few milliseconds to let them run, and
    // a handler that raises stops the read. Elsewhere it never waits for the lock mid-read,
    // which other threads running Python (a Dask scheduler) would hold.
    const int main_thread = on_main_thread();
    if (main_thread < 0) return nullptr;
    const bool handles_signals = main_thread == 1;
    bool interrupted = false;
    std::optional<Result<void>> read;
    std::vector<ByteRange> lacking;
    {
      ReleasedLock released;
      auto keep_going = [&]() -> bool {
        if (!handles_signals) return true;
        interrupted = !released.check_signals();
        return !interrupted;
      };
      read.emplace(read_rows(open->file, pool, request, keep_going));
      // Whatever else the pieces tell the read needs, so that it is fetched in the same round.
      if (!*read && !interrupted && fetched && fetched->missing()) {
        lacking = lacking_row_bytes(open->file, *fetched, request.channel, segments, row_start,
                                    row_step, static_cast<uint64_t>(row_count));
      }
    }
    if (interrupted) return nullptr;  // the handler's exception is set
    if (!*read) {
      if (fetched) return raise_fetched_error(*fetched, std::move(*read).error(), lacking);
      return raise_engine_error(std::move(*read).error());
    }
    Py_RETURN_NONE;
  });
}

// reading_threads(): the threads reading rows in this process now, calling threads included.
PyObject* engine_reading_threads(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLong(reading_thread_count());
}

}  // namespace zel
