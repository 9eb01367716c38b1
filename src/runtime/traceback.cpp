// Traceback entries: a frame per failure, backed by code objects cached by line.
#include <Python.h>

#include "runtime/traceback.h"

#include <frameobject.h>

#include <atomic>

#include "runtime/cached_lookup.h"
#include "runtime/lock.h"
#include "runtime/python.h"
#include "runtime/native_site.h"
#include "runtime/ref.h"
#include "runtime/subtype.h"
#include "runtime/state.h"

namespace vostrel {

namespace {

constexpr const char *kInitFunctionName = "init vostrel.common.rules.base";

struct CodeCacheEntry {
    PyCodeObject *code;
    int key;
};

struct CodeCache {
    int count = 0;
    int capacity = 0;
    CodeCacheEntry *entries = nullptr;
};

constexpr int kCacheStep = 64;

CodeCache g_code_cache;

// The lookup of the switch in the runtime-support module's dictionary.
LookupCache g_switch_cache;

// First position whose key is not less than `key`.
int lower_bound(const CodeCacheEntry *entries, int count, int key) noexcept {
    int low = 0;
    int high = count;
    while (low < high) {
        int mid = low + (high - low) / 2;
        if (entries[mid].key < key)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// The cache is shared by every thread; its lock is held for the array's reads and writes only, never across
// a release, which can run code (a weak reference's callback) that fails into this module again.
Mutex g_code_cache_mutex;

// The cached code object of `key` as a new reference, or null.
PyObject *find_cached_code(int key) noexcept {
    if (key == 0) return nullptr;
    LockGuard lock(g_code_cache_mutex);
    if (!g_code_cache.entries) return nullptr;
    int pos = lower_bound(g_code_cache.entries, g_code_cache.count, key);
    if (pos < g_code_cache.count && g_code_cache.entries[pos].key == key)
        return Py_NewRef(reinterpret_cast<PyObject *>(g_code_cache.entries[pos].code));
    return nullptr;
}

void insert_cached_code(int key, PyCodeObject *code) noexcept {
    PyCodeObject *replaced = nullptr;
    {
        LockGuard lock(g_code_cache_mutex);
        CodeCache &cache = g_code_cache;
        if (!cache.entries) {
            auto *entries = static_cast<CodeCacheEntry *>(PyMem_RawMalloc(kCacheStep * sizeof(CodeCacheEntry)));
            if (!entries) return;
            cache.entries = entries;
            cache.capacity = kCacheStep;
            cache.count = 0;
        }
        // Read afresh: making the code object may have run code that inserted entries of its own.
        int pos = lower_bound(cache.entries, cache.count, key);
        if (pos < cache.count && cache.entries[pos].key == key) {
            replaced = cache.entries[pos].code;
            cache.entries[pos].code = reinterpret_cast<PyCodeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(code)));
        } else {
            if (cache.count == cache.capacity) {
                int new_capacity = cache.capacity + kCacheStep;
                auto *grown = static_cast<CodeCacheEntry *>(
                    PyMem_RawRealloc(cache.entries, static_cast<size_t>(new_capacity) * sizeof(CodeCacheEntry)));
                if (!grown) return;
                cache.entries = grown;
                cache.capacity = new_capacity;
            }
            for (int i = cache.count; i > pos; --i) cache.entries[i] = cache.entries[i - 1];
            cache.entries[pos].code = reinterpret_cast<PyCodeObject *>(Py_NewRef(reinterpret_cast<PyObject *>(code)));
            cache.entries[pos].key = key;
            cache.count += 1;
        }
    }
    Py_XDECREF(reinterpret_cast<PyObject *>(replaced));
}

// Truth of a switch value: a failing truth test counts as off.
bool switch_is_on(PyObject *value) noexcept {
    if (value == Py_True) return true;
    if (value == Py_False) return false;
    return PyObject_Not(value) == 0;
}

int resolve_native_line(int native_line) noexcept {
    PyObject *runtime = g_state.runtime;
    if (!runtime) return native_line;
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // The name table is built after the runtime-support module is stored; a failure in between still reads
    // the switch, through a name of its own.
    PyObject *name = g_core_names.cline_in_traceback;
    Ref own_name;
    if (!name) {
        own_name = Ref::steal(PyUnicode_InternFromString("cline_in_traceback"));
        name = own_name.get();
        if (!name) {
            PyErr_Restore(type, value, tb);
            return 0;
        }
    }

    bool found = false;
    bool on = false;
    PyObject **dict_ptr = compat::instance_dict_slot(runtime, Py_TYPE(runtime));
    if (dict_ptr && *dict_ptr) {
        PyObject *dict = *dict_ptr;
        // Held: the truth test is Python code that may drop the dictionary's reference to the value.
        PyObject *value_found = nullptr;
        if (cached_lookup(dict, name, g_switch_cache, &value_found) < 0) PyErr_Clear();
        Ref switch_value = Ref::steal(value_found);
        if (switch_value) {
            found = true;
            on = switch_is_on(switch_value.get());
        }
    } else {
        PyObject *attr = PyObject_GetAttr(runtime, name);
        if (attr) {
            found = true;
            on = PyObject_Not(attr) == 0;
            Py_DECREF(attr);
        }
    }
    if (!found) {
        on = false;
        if (PyObject_SetAttr(runtime, name, Py_False) < 0) PyErr_Clear();
    }
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return on ? native_line : 0;
}

// The names of the native source files, as the init function set them. Atomic: on a free-threaded build
// another thread may add an entry while a second import of the extension sets them again (to the same).
std::atomic<const char *const *> g_native_source_names{nullptr};

}  // namespace

void set_native_source_names(const char *const *paths) noexcept {
    g_native_source_names.store(paths, std::memory_order_release);
}

const char *native_source_name(int native_line) noexcept {
    int file = native_file_of(native_line);
    const char *const *paths = g_native_source_names.load(std::memory_order_acquire);
    if (file > 0 && paths) {
        for (int number = 1; paths[number - 1]; ++number)
            if (number == file) return paths[number - 1];
    }
    return "src/base.cpp";
}

namespace {

// A code object for an entry of this function name and line: cached by key, else made (and cached).
Ref entry_code(const char *function_name, int native_line, int source_line, const char *file_name,
               int key) noexcept {
    Ref cached = Ref::steal(find_cached_code(key));
    // The key is the line alone: a module-body failure at a def line and a binding failure of that method
    // share it, and each entry must still show its own function's name.
    if (cached && (native_line != 0 ||
                   PyUnicode_CompareWithASCIIString(reinterpret_cast<PyCodeObject *>(cached.get())->co_name,
                                                    function_name) == 0))
        return cached;
    Ref file = Ref::steal(PyUnicode_FromString(file_name));
    if (!file) return Ref();
    Ref name = Ref::steal(native_line != 0
                              ? PyUnicode_FromFormat("%s (%s:%d)", function_name, native_source_name(native_line),
                                                     native_line_in_file(native_line))
                              : PyUnicode_FromString(function_name));
    if (!name) return Ref();
    PyObject *empty_tuple = g_state.empty_tuple;
    PyObject *empty_bytes = g_state.empty_bytes;
    Ref code;
    if (empty_tuple && empty_bytes) {
        code = Ref::steal(reinterpret_cast<PyObject *>(
            compat::new_traceback_code(empty_bytes, empty_tuple, file.get(), name.get(), source_line)));
    } else {
        // Before the execute step has made the shared constants: an empty code object made from scratch.
        const char *name_text = PyUnicode_AsUTF8(name.get());
        if (name_text)
            code = Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(file_name, name_text, source_line)));
    }
    if (code && key != 0) insert_cached_code(key, reinterpret_cast<PyCodeObject *>(code.get()));
    return code;
}

}  // namespace

void add_traceback(const char *function_name, int native_line, int source_line, const char *file_name) noexcept {
    PyThreadState *tstate = PyThreadState_GET();
    if (native_line != 0) native_line = resolve_native_line(native_line);
    int key = native_line != 0 ? -native_line : source_line;
    Ref code = entry_code(function_name, native_line, source_line, file_name, key);
    if (!code) return;
    Ref frame = Ref::steal(reinterpret_cast<PyObject *>(
        PyFrame_New(tstate, reinterpret_cast<PyCodeObject *>(code.get()), g_state.module_dict, nullptr)));
    if (!frame) return;
    compat::set_frame_line(reinterpret_cast<PyFrameObject *>(frame.get()), source_line);
    PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

int init_failure(int native_line, int source_line) noexcept {
    if (g_state.module_dict) add_traceback(kInitFunctionName, native_line, source_line, kTracebackFileName);
    return -1;
}

bool exception_matches(PyObject *given, PyObject *cls) noexcept {
    if (given == cls) return true;
    if (PyExceptionClass_Check(given) && PyExceptionClass_Check(cls))
        return is_subtype(reinterpret_cast<PyTypeObject *>(given), reinterpret_cast<PyTypeObject *>(cls));
    return PyErr_GivenExceptionMatches(given, cls) != 0;
}

bool pending_exception_matches(PyObject *cls) noexcept {
    PyObject *type = PyErr_Occurred();
    if (!type) return false;
    return exception_matches(type, cls);
}

}  // namespace vostrel
