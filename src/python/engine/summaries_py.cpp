// The Archive's summaries: what the file holds, per channel and per segment, and which members
// are no DEFLATE streams (for explaining a failure).
#define PY_SSIZE_T_CLEAN
#include "python/engine/summaries_py.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/engine/archive_methods_py.hpp"
#include "python/engine/archive_object_py.hpp"
#include "python/engine/engine_values_py.hpp"
#include "python/engine/released_lock_py.hpp"
#include "reader/file_summary.hpp"
#include "reader/member_methods.hpp"
#include "reader/sample_counts.hpp"

namespace zel {

namespace {

// Returns a new reference: (name, data type, base unit, units, {segment: count}).
PyObject* channel_summary_to_py(const ChannelSummary& channel) {
  PyRef units = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(channel.units.size())));
  if (!units) return nullptr;
  for (size_t i = 0; i < channel.units.size(); ++i) {
    PyObject* unit = text(channel.units[i]);
    if (unit == nullptr) return nullptr;
    PyTuple_SET_ITEM(units.get(), static_cast<Py_ssize_t>(i), unit);  // steals
  }
  PyRef members = PyRef::steal(PyDict_New());
  if (!members) return nullptr;
  for (const auto& [segment, count] : channel.members) {
    PyRef key = PyRef::steal(PyLong_FromLong(segment));
    PyRef value = PyRef::steal(PyLong_FromUnsignedLongLong(count));
    if (!key || !value || PyDict_SetItem(members.get(), key.get(), value.get()) < 0) {
      return nullptr;
    }
  }
  PyRef name = PyRef::steal(text(channel.name));
  PyRef data_type = PyRef::steal(optional_text(channel.data_type));
  PyRef base = PyRef::steal(optional_text(channel.base_unit));
  if (!name || !data_type || !base) return nullptr;
  return PyTuple_Pack(5, name.get(), data_type.get(), base.get(), units.get(), members.get());
}

// Returns a new reference: (records, [(name, data type, base unit, units, {segment: count})]).
PyObject* summary_to_py(const FileSummary& summary) {
  PyRef channels = PyRef::steal(PyList_New(0));
  if (!channels) return nullptr;
  for (const ChannelSummary& channel : summary.channels) {
    PyRef entry = PyRef::steal(channel_summary_to_py(channel));
    if (!entry || PyList_Append(channels.get(), entry.get()) < 0) return nullptr;
  }
  return Py_BuildValue("(KN)", static_cast<unsigned long long>(summary.records),
                       channels.release());  // N steals
}

using ChannelSampleCounts = std::vector<std::pair<uint8_t, SampleCounts>>;

// Returns a new reference: {segment: (fewest, most, short positions)}.
PyObject* sample_counts_to_py(const ChannelSampleCounts& counts) {
  PyRef segments = PyRef::steal(PyDict_New());
  if (!segments) return nullptr;
  for (const auto& [segment, found] : counts) {
    PyRef key = PyRef::steal(PyLong_FromLong(segment));
    PyRef value =
        PyRef::steal(Py_BuildValue("(KKK)", static_cast<unsigned long long>(found.fewest),
                                   static_cast<unsigned long long>(found.most),
                                   static_cast<unsigned long long>(found.short_positions)));
    if (!key || !value || PyDict_SetItem(segments.get(), key.get(), value.get()) < 0) {
      return nullptr;
    }
  }
  return segments.release();
}

// Returns a new reference: [(member name, method)].
PyObject* methods_to_py(const std::vector<MemberMethod>& members) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const MemberMethod& member : members) {
    PyRef name = PyRef::steal(text(member.name));
    if (!name) return nullptr;
    PyRef item = PyRef::steal(Py_BuildValue("(Oi)", name.get(), int{member.method}));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace

PyObject* archive_info(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto open = open_or_raise(self);
    if (!open) return nullptr;
    std::optional<Result<FileSummary>> summary;
    {
      const ReleasedLock released;  // summarizing may file the members
      summary.emplace(summarize(open->file));
    }
    if (!*summary) return raise_engine_error(std::move(*summary).error());
    return summary_to_py(**summary);
  });
}

// Returns a new reference: {channel: {segment: (fewest, most, short positions)}} for every
// channel of the catalogue, from the member sizes the directory records.
PyObject* archive_sample_counts(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto open = open_or_raise(self);
    if (!open) return nullptr;
    auto channels = open->file.header.get_channels();
    if (!channels) return raise_engine_error(std::move(channels).error());
    // Every channel is counted: the members are filed first, by one walk of the directory,
    // with the lock released.
    std::optional<ZelError> failure;
    std::vector<Result<ChannelSampleCounts>> per_channel;
    {
      const ReleasedLock released;
      if (auto filed = open->file.file_every_member(); !filed) {
        failure = std::move(filed).error();
      } else {
        per_channel.reserve(channels->size());
        for (const ZelHeader::Channel& channel : *channels) {
          per_channel.push_back(sample_counts(open->file, channel.name));
        }
      }
    }
    if (failure) return raise_engine_error(std::move(*failure));
    PyRef result = PyRef::steal(PyDict_New());
    if (!result) return nullptr;
    for (size_t i = 0; i < channels->size(); ++i) {
      PyRef name = PyRef::steal(text((*channels)[i].name));
      if (!name) return nullptr;
      if (PyDict_Contains(result.get(), name.get()) != 0) continue;  // the first entry answers
      if (!per_channel[i]) return raise_engine_error(std::move(per_channel[i]).error());
      PyRef segments = PyRef::steal(sample_counts_to_py(*per_channel[i]));
      if (!segments || PyDict_SetItem(result.get(), name.get(), segments.get()) < 0) {
        return nullptr;
      }
    }
    return result.release();
  });
}

// channel_info(name): (name, data type, base unit, units, {segment: count}, {segment: (fewest,
// most, short positions)}) of the channel called `name`, as info() and sample_counts() give it,
// or None when the catalogue has no such channel. Files only that channel's members when
// nothing is filed yet.
PyObject* archive_channel_info(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* name;
    Py_ssize_t name_length;
    if (!PyArg_ParseTuple(args, "s#:channel_info", &name, &name_length)) return nullptr;
    auto open = open_or_raise(self);
    if (!open) return nullptr;
    const std::string_view channel(name, static_cast<size_t>(name_length));
    std::optional<Result<std::optional<ChannelSummary>>> summary;
    std::optional<Result<ChannelSampleCounts>> counts;
    {
      const ReleasedLock released;  // filing the channel's members walks the directory
      summary.emplace(summarize_channel(open->file, channel));
      if (*summary && **summary) counts.emplace(sample_counts(open->file, channel));
    }
    if (!*summary) return raise_engine_error(std::move(*summary).error());
    if (!**summary) Py_RETURN_NONE;
    if (!*counts) return raise_engine_error(std::move(*counts).error());
    PyRef described = PyRef::steal(channel_summary_to_py(***summary));
    PyRef samples = PyRef::steal(sample_counts_to_py(**counts));
    if (!described || !samples) return nullptr;
    PyRef last = PyRef::steal(PyTuple_Pack(1, samples.get()));
    if (!last) return nullptr;
    return PySequence_Concat(described.get(), last.get());
  });
}

// non_deflate_members(channel, segments, limit): [(member name, method)] of the channel's
// members in those segments that are no DEFLATE streams, in directory order.
PyObject* archive_non_deflate_members(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* channel;
    Py_ssize_t channel_length;
    PyObject* segment_list;
    Py_ssize_t limit;
    if (!PyArg_ParseTuple(args, "s#On:non_deflate_members", &channel, &channel_length,
                          &segment_list, &limit)) {
      return nullptr;
    }
    auto open = open_or_raise(self);
    if (!open) return nullptr;
    std::vector<uint8_t> segments;
    if (!segments_from_py(segment_list, segments)) return nullptr;
    std::optional<Result<std::vector<MemberMethod>>> found;
    {
      const ReleasedLock released;
      found.emplace(non_deflate_members(
          open->file, std::string_view(channel, static_cast<size_t>(channel_length)), segments,
          static_cast<size_t>(std::max<Py_ssize_t>(limit, 0))));
    }
    if (!*found) return raise_engine_error(std::move(*found).error());
    return methods_to_py(**found);
  });
}

// non_deflate_header(path): [(member name, method)] of the header member when it is no DEFLATE
// stream; for explaining why a file could not be opened.
PyObject* engine_non_deflate_header(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    PyObject* converted = nullptr;  // a new reference to bytes once converted
    if (!PyArg_ParseTuple(args, "O&:non_deflate_header", PyUnicode_FSConverter, &converted)) {
      return nullptr;
    }
    PyRef path_bytes = PyRef::steal(converted);
    std::string path(PyBytes_AS_STRING(path_bytes.get()),
                     static_cast<size_t>(PyBytes_GET_SIZE(path_bytes.get())));
    std::optional<Result<std::vector<MemberMethod>>> found;
    {
      const ReleasedLock released;
      found.emplace(non_deflate_header(path));
    }
    if (!*found) return raise_engine_error(std::move(*found).error());
    return methods_to_py(**found);
  });
}

}  // namespace zel
