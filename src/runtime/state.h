// Process-wide module state and the names the lower layers look up, with the means of making a table of
// names. All of it is filled by the create and execute steps, lives for the process and is never released.
#pragma once
#include <Python.h>
#include <cstdint>

namespace vostrel {

// The names that this layer and the call machinery look up (the module's own name among them): member, text.
#define VOSTREL_CORE_NAMES(X)                        \
    X(module_name, "vostrel.common.rules.base")      \
    X(class_getitem, "__class_getitem__")            \
    X(is_coroutine, "_is_coroutine")                 \
    X(asyncio_coroutines, "asyncio.coroutines")      \
    X(cline_in_traceback, "cline_in_traceback")

// A table of str constants: one member per entry of an X(member, text) list.
#define VOSTREL_NAME_MEMBER(member, text) PyObject *member = nullptr;

struct CoreNames {
    VOSTREL_CORE_NAMES(VOSTREL_NAME_MEMBER)
};

// Where a table's str goes, and what it is made of.
struct NameEntry {
    PyObject **slot;
    const char *text;
    Py_ssize_t size;  // including the terminator
    bool interned;    // a name; else a text
};

// Fills a table's entries, hashing each str once. 0, or -1 with an exception set.
int build_names(const NameEntry *entries, int count) noexcept;

struct ModuleState {
    int64_t main_interpreter_id = -1;
    PyObject *module = nullptr;       // set by the execute step; its presence marks the module as loaded
    PyObject *module_dict = nullptr;  // globals of every method and of traceback frames
    PyObject *builtins = nullptr;
    PyObject *runtime = nullptr;  // the runtime-support module "norvath_runtime"
    PyObject *empty_tuple = nullptr;
    PyObject *empty_bytes = nullptr;
    PyTypeObject *function_type = nullptr;  // the shared method-object type
    PyObject *one = nullptr;
    PyObject *eval = nullptr;  // the builtin eval, captured at load
};

extern ModuleState g_state;
extern CoreNames g_core_names;

// Fills g_core_names. 0, or -1 with an exception set.
int build_core_names() noexcept;

// Module name used in messages and traceback function names.
constexpr const char *kFullModuleName = "vostrel.common.rules.base";
// The file name of traceback entries: the components joined by two backslashes each.
constexpr const char *kTracebackFileName = "vostrel\\\\common\\\\rules\\\\base";

}  // namespace vostrel
