// A lookup of one name in one dictionary, cached while the dictionary is unchanged: the module-global and
// builtins lookups of the bodies in the module's globals, the native-position switch in the runtime-support
// module's dictionary.
//
// 3.7 to 3.11 tell an unchanged dictionary by its version tag, which every change moves; the cached value is
// borrowed, since the dictionary holds it while the tag stands. 3.12 deprecates the tag. Dictionary watchers
// could stand in for it, but other native code can drop a dictionary's watch, and a cache resting on it would
// then hand out what the dictionary no longer holds: there each lookup reads the dictionary, and the cache
// keeps nothing. Free-threaded builds are 3.13 and later, so no cache is shared between threads.
#pragma once
#include <Python.h>

#include <cstdint>

#include "runtime/python.h"

namespace vostrel {

// What one lookup site last found: the dictionary's version tag then, and the value then found (borrowed), or
// null when the name was absent.
struct LookupCache {
    uint64_t version = 0;
    PyObject *value = nullptr;
};

// dict[name] of a dict for an interned str name, as a new reference in *result: 1 found, 0 absent, -1 with an
// exception. A lookup that failed (a raising key comparison) says nothing about the name: the cache keeps what
// it had.
inline int cached_lookup(PyObject *dict, PyObject *name, LookupCache &cache, PyObject **result) noexcept {
    if (compat::kDictVersionTags && compat::dict_version(dict) == cache.version) {
        *result = Py_XNewRef(cache.value);
        return cache.value ? 1 : 0;
    }
    int found = compat::dict_get_item_ref_known_hash(dict, name, result);
    if (found >= 0 && compat::kDictVersionTags) {
        // The version is read after the lookup, whose key comparisons may have changed the dictionary.
        cache.version = compat::dict_version(dict);
        cache.value = *result;
    }
    return found;
}

}  // namespace vostrel
