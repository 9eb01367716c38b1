// PyInit_base, the module definition and its create and execute steps.
#include <Python.h>

#include "callable/method_object.h"
#include "callable/operations.h"
#include "module/native_files.h"
#include "rules/names.h"
#include "runtime/python.h"
#include "runtime/ref.h"
#include "module/body.h"
#include "runtime/state.h"
#include "runtime/traceback.h"
#include "rules/generic_rule.h"

namespace vostrel {

namespace {

// Creates and initialises the module in two phases: PyInit_base returns kModuleDef, and the import
// machinery then calls create_module and exec_module through kSlots. create_module builds a bare
// module from the spec, or hands back the one in g_state.module; exec_module records the module
// there and runs execute_steps. Those steps fill g_state, build the name table and code objects
// and end with run_module_body, so the body finds its globals and names ready. The state is shared
// by the whole process, which is why a second interpreter is refused.
constexpr int kNativeFile = native_files::entry;

// Copies one spec attribute into the module dictionary; a missing attribute is skipped.
int copy_spec_attribute(PyObject *spec, PyObject *dict, const char *from, const char *to, bool none_allowed) noexcept {
    Ref value = Ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        // Only AttributeError means the attribute is missing; an error of another kind from the
        // spec fails the import.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    // A spec has None for submodule_search_locations when the module is not a package, and setting
    // __path__ at all would make it look like one.
    if (!none_allowed && value.get() == Py_None) return 0;
    return PyDict_SetItemString(dict, to, value.get());
}

PyObject *create_module(PyObject *spec, PyModuleDef *) noexcept {
    int64_t id = PyInterpreterState_GetID(PyThreadState_Get()->interp);
    // -1 stands both for "no interpreter recorded yet" and for a failed PyInterpreterState_GetID,
    // so a failed call leaves the field open for the next attempt to fill.
    if (g_state.main_interpreter_id == -1) {
        g_state.main_interpreter_id = id;
        if (id == -1) return nullptr;
    } else if (g_state.main_interpreter_id != id) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (g_state.module) {
        Py_INCREF(g_state.module);
        return g_state.module;
    }
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    name.reset();
    if (!module) return nullptr;
    PyObject *dict = PyModule_GetDict(module.get());
    if (!dict) return nullptr;
    if (copy_spec_attribute(spec, dict, "loader", "__loader__", true) < 0 ||
        copy_spec_attribute(spec, dict, "origin", "__file__", true) < 0 ||
        copy_spec_attribute(spec, dict, "parent", "__package__", true) < 0 ||
        copy_spec_attribute(spec, dict, "submodule_search_locations", "__path__", false) < 0)
        return nullptr;
    return module.release();
}

// Parses "major.minor" from the start of a version text; false when it has no such form.
bool parse_version(const char *text, long &major, long &minor) noexcept {
    // For "3.10.4" this gives major 3 and minor 10 and stops at the second dot, ignoring the rest.
    // Text such as "3." or "x.1" returns false, possibly with major already set, so the results
    // count only when it returns true.
    major = minor = 0;
    const char *p = text;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') major = major * 10 + (*p++ - '0');
    if (*p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') minor = minor * 10 + (*p++ - '0');
    return true;
}

// Warns when the running interpreter's major and minor numbers differ from the build's. The numbers are
// compared and reported in full, so that a 3.10 runtime reads as 3.10.
int check_version() noexcept {
    char build[16];
    PyOS_snprintf(build, sizeof(build), "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    long major, minor;
    char runtime[32];
    const char *version = Py_GetVersion();
    bool parsed = parse_version(version, major, minor);
    if (parsed)
        PyOS_snprintf(runtime, sizeof(runtime), "%ld.%ld", major, minor);
    else
        PyOS_snprintf(runtime, sizeof(runtime), "%.16s", version);
    // A version text that could not be parsed never counts as a match, so it warns too and shows
    // at most its first 16 characters.
    if (parsed && major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return 0;
    char message[200];
    PyOS_snprintf(message, sizeof(message),
                  "compiletime version %s of module '%.100s' does not match runtime version %s", build,
                  kFullModuleName, runtime);
    // A null category means RuntimeWarning. When the warning filters turn it into an exception
    // this returns -1, and the module's initialisation fails with it.
    return PyErr_WarnEx(nullptr, message, 1);
}

int execute_steps(PyObject *module) noexcept {
    PyObject *dict = PyModule_GetDict(module);
    if (!dict) return -1;  // no dictionary yet: no traceback entry
    Py_INCREF(dict);
    store_owned(g_state.module_dict, dict);

    PyObject *builtins = PyImport_AddModule("builtins");
    if (!builtins) return init_failure(NATIVE_LINE, 1);
    Py_INCREF(builtins);
    store_owned(g_state.builtins, builtins);

    PyObject *runtime = PyImport_AddModule("norvath_runtime");
    if (!runtime) return init_failure(NATIVE_LINE, 1);
    Py_INCREF(runtime);
    store_owned(g_state.runtime, runtime);

    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0) return init_failure(NATIVE_LINE, 1);
    if (check_version() < 0) return init_failure(NATIVE_LINE, 1);

    PyObject *empty_tuple = PyTuple_New(0);
    if (!empty_tuple) return init_failure(NATIVE_LINE, 1);
    store_owned(g_state.empty_tuple, empty_tuple);
    PyObject *empty_bytes = PyBytes_FromStringAndSize("", 0);
    if (!empty_bytes) return init_failure(NATIVE_LINE, 1);
    store_owned(g_state.empty_bytes, empty_bytes);

    PyTypeObject *function_type = fetch_shared_type();
    if (!function_type) return init_failure(NATIVE_LINE, 1);
    store_owned(reinterpret_cast<PyObject *&>(g_state.function_type), reinterpret_cast<PyObject *>(function_type));

    if (build_core_names() < 0 || build_name_table() < 0) return init_failure(NATIVE_LINE, 1);

    PyObject *one = PyLong_FromLong(1);
    if (!one) return init_failure(NATIVE_LINE, 1);
    store_owned(g_state.one, one);

    PyObject *modules = PyImport_GetModuleDict();
    if (!modules) return init_failure(NATIVE_LINE, 1);
    if (!PyDict_GetItemString(modules, kFullModuleName) &&
        PyDict_SetItemString(modules, kFullModuleName, module) < 0)
        return init_failure(NATIVE_LINE, 1);

    PyObject *eval = get_builtin_name(g_names.eval);
    if (!eval) return init_failure(NATIVE_LINE, 1);
    store_owned(g_state.eval, eval);

    if (create_code_objects() < 0) return init_failure(NATIVE_LINE, 1);
    return run_module_body();
}

int exec_module(PyObject *module) noexcept {
    if (g_state.module) {
        // Executing the same module again does nothing, so its body runs once; a different module
        // object is refused because g_state can serve only one.
        if (g_state.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'base' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // The reference is taken and stored before the steps run, so a create_module call made during
    // them returns this module instead of building a second one.
    Py_INCREF(module);
    g_state.module = module;
    if (execute_steps(module) < 0) {
        // Emptied so that a later import runs both steps again from the start.
        Py_CLEAR(g_state.module);
        return -1;
    }
    return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create_module)},
    {Py_mod_exec, reinterpret_cast<void *>(exec_module)},
    VOSTREL_MODULE_GIL_SLOT
    {0, nullptr},
};

PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "base",
    nullptr,  // no docstring
    0,        // all state is process-wide
    nullptr,  // no functions of its own
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vostrel

PyMODINIT_FUNC PyInit_base(void) {
    vostrel::register_native_files();
    return PyModuleDef_Init(&vostrel::kModuleDef);
}
