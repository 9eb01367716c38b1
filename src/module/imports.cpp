// Imports of the module body, straight through the import machinery.
#include <Python.h>

#include "module/imports.h"

#include "callable/operations.h"
#include "rules/names.h"
#include "runtime/python.h"
#include "runtime/ref.h"
#include "runtime/state.h"
#include "runtime/traceback.h"

namespace vostrel {

PyObject *import_module(PyObject *name, PyObject *from_list, int level) noexcept {
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return nullptr;
    return PyImport_ImportModuleLevelObject(name, g_state.module_dict, locals.get(), from_list, level);
}

PyObject *import_from(PyObject *module, PyObject *name) noexcept {
    PyObject *value = get_attr(module, name);
    if (!value && pending_exception_matches(PyExc_AttributeError))
        PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return value;
}

PyObject *import_or_reuse_module(PyObject *name) noexcept {
    Ref entry = Ref::steal(compat::get_module_entry(name));
    // None in sys.modules blocks the import: the import machinery raises ModuleNotFoundError for it.
    if (entry.get() == Py_None) entry.reset();
    if (entry) {
        Ref spec = Ref::steal(lookup_attr(entry.get(), g_names.spec));
        if (!spec) {
            if (compat::kImportSpecLookupRaises && PyErr_Occurred()) return nullptr;
            PyErr_Clear();
            return entry.release();
        }
        Ref initializing = Ref::steal(lookup_attr(spec.get(), g_names.initializing));
        int still_initializing = initializing ? is_true(initializing.get()) : 0;
        if (still_initializing == 0) {
            PyErr_Clear();
            return entry.release();
        }
        // A truth test that raised counts as still initialising; its error must not reach the import.
        PyErr_Clear();
    } else {
        PyErr_Clear();
    }
    Ref locals = Ref::steal(PyDict_New());
    if (!locals) return nullptr;
    return PyImport_ImportModuleLevelObject(name, g_state.module_dict, locals.get(), nullptr, 0);
}

}  // namespace vostrel
