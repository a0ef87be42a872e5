// The Archive's header: every value with its dotted key, and a walk of its nodes.
#define PY_SSIZE_T_CLEAN
#include <string>
#include <utility>
#include <vector>

#include "python/engine/archive_methods_py.hpp"
#include "python/engine/archive_object_py.hpp"
#include "python/engine/engine_values_py.hpp"
#include "python/engine/header_walk_py.hpp"

namespace zel {

// Returns a new reference: every value of the header as (dotted key, value), walked without
// recursion, however deep the tree.
PyObject* archive_header_items(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto open = open_or_raise(self);
    if (!open) return nullptr;
    PyRef items = PyRef::steal(PyList_New(0));
    if (!items) return nullptr;
    // Depth first with one shared key: a map's key is written once, however deep the tree,
    // and every value's key is its map's key, a dot and its name (a root key as it stands,
    // even an empty one).
    struct Frame {
      NodeMap::Iterator next, end;
      size_t key_length;  // of `key` for this map
    };
    const NodeMap root = *open->file.header.data().map();
    std::vector<Frame> frames{{root.begin(), root.end(), 0}};
    std::string key;
    while (!frames.empty()) {
      Frame& frame = frames.back();
      if (frame.next == frame.end) {
        frames.pop_back();
        continue;
      }
      const NodeMap::Entry entry = *frame.next;
      ++frame.next;
      key.resize(frame.key_length);
      if (frames.size() > 1) key += '.';
      key += entry.name;
      if (auto value = entry.node.value()) {
        PyRef key_text = PyRef::steal(text(key));
        PyRef value_text = PyRef::steal(text(*value));
        if (!key_text || !value_text) return nullptr;
        PyRef item = PyRef::steal(PyTuple_Pack(2, key_text.get(), value_text.get()));
        if (!item || PyList_Append(items.get(), item.get()) < 0) return nullptr;
      } else {
        const NodeMap children = *entry.node.map();
        frames.push_back({children.begin(), children.end(), key.size()});
      }
    }
    return items.release();
  });
}

// header_walk(prefix): the header's nodes in natural order, those whose dotted key begins with
// `prefix` and the maps above them, as an iterator of (depth, name, value or None).
PyObject* archive_header_walk(PyObject* self, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* prefix;
    Py_ssize_t prefix_length;
    if (!PyArg_ParseTuple(args, "s#:header_walk", &prefix, &prefix_length)) return nullptr;
    auto open = open_or_raise(self);
    if (!open) return nullptr;
    return new_header_walk(std::move(open),
                           std::string(prefix, static_cast<size_t>(prefix_length)));
  });
}

}  // namespace zel
