// _is_valid and filter: the rule's pandas expression evaluated against a data frame.
#include <Python.h>

#include <cstring>

#include "callable/operations.h"
#include "rules/names.h"
#include "rules/native_files.h"
#include "runtime/cached_lookup.h"
#include "runtime/python.h"
#include "runtime/ref.h"
#include "runtime/state.h"
#include "rules/generic_rule.h"

namespace vostrel {

namespace {

constexpr int kNativeFile = native_files::evaluation;

// The lookup of the module global `pd` in _is_valid.
LookupCache g_pd_cache;
// The lookup of the module's __builtins__, for the evaluation namespace.
LookupCache g_builtins_cache;

// The builtins of the methods' definitions, from 3.10 (compat::kFunctionsKeepBuiltins): what the module's
// __builtins__ gave when the class body defined them.
PyObject *g_definition_builtins = nullptr;

// The builtins that a Python frame running in the module's globals has: the module's __builtins__ (a module
// standing for its dictionary), or, when that is missing, the minimal {"None": None} the interpreter makes up
// (from 3.10, which reads them once for a function's definition, the running frame's builtins).
PyObject *module_builtins() noexcept {
    PyObject *found;
    if (cached_lookup(g_state.module_dict, g_names.builtins, g_builtins_cache, &found) < 0) return nullptr;
    if (!found) {
        if (compat::kFunctionsKeepBuiltins) return Py_NewRef(PyEval_GetBuiltins());
        Ref minimal = Ref::steal(PyDict_New());
        if (!minimal || PyDict_SetItemString(minimal.get(), "None", Py_None) < 0) return nullptr;
        return minimal.release();
    }
    if (!PyModule_Check(found)) return found;
    Ref module = Ref::steal(found);
    return Py_NewRef(PyModule_GetDict(module.get()));
}

// The builtins the evaluation namespace gets: those of _is_valid's own frame. eval would otherwise give the
// expression the builtins of whatever frame called the method.
PyObject *frame_builtins() noexcept {
    if (compat::kFunctionsKeepBuiltins && g_definition_builtins) return Py_NewRef(g_definition_builtins);
    return module_builtins();
}

// The code eval would make of a text, compiled without the compiler flags of a caller's future imports, or
// null with an exception; nullptr without one when `text` is no plain text (eval is then handed the source).
PyObject *compile_text(const char *text, Py_ssize_t size, int flags) noexcept {
    // eval refuses a text with a NUL itself, in its own wording.
    if (std::strlen(text) != static_cast<size_t>(size)) return nullptr;
    while (*text == ' ' || *text == '\t') ++text;  // as eval does before compiling
    return compat::compile_expression(text, flags);
}

// What eval is handed for the rule's text. eval merges the compiler flags of the Python frame that is
// current, and called from native code that is the caller's frame, where a written _is_valid runs in its own
// module's frame: a caller's `from __future__ import ...` would change how the text reads. Where the current
// frame carries such flags, a text (str, bytes or another buffer) is compiled here as eval compiles it and
// eval is handed the code; anything else is handed over as it is.
Ref eval_source(PyObject *pd_str) noexcept {
    Ref source = Ref::borrow(pd_str);
    if (!compat::current_frame_has_future_flags()) return source;
    PyObject *code = nullptr;
    if (PyUnicode_Check(pd_str)) {
        Py_ssize_t size;
        const char *text = PyUnicode_AsUTF8AndSize(pd_str, &size);
        if (!text) return Ref();
        code = compile_text(text, size, PyCF_SOURCE_IS_UTF8 | PyCF_IGNORE_COOKIE);
    } else if (PyBytes_Check(pd_str)) {
        code = compile_text(PyBytes_AS_STRING(pd_str), PyBytes_GET_SIZE(pd_str), PyCF_SOURCE_IS_UTF8);
    } else if (!PyCode_Check(pd_str) && PyObject_CheckBuffer(pd_str)) {
        // eval reads a buffer as one simple block and refuses one that cannot be (a non-contiguous memoryview)
        // in its own words: such a buffer goes to eval as it is.
        Py_buffer view;
        if (PyObject_GetBuffer(pd_str, &view, PyBUF_SIMPLE) < 0) {
            PyErr_Clear();
            return source;
        }
        // Copied into a block of its own, which ends in the NUL that the compiler reads up to.
        Ref copy = Ref::steal(PyBytes_FromStringAndSize(static_cast<const char *>(view.buf), view.len));
        PyBuffer_Release(&view);
        if (!copy) return Ref();
        code = compile_text(PyBytes_AS_STRING(copy.get()), PyBytes_GET_SIZE(copy.get()), PyCF_SOURCE_IS_UTF8);
    } else {
        return source;
    }
    if (!code && PyErr_Occurred()) return Ref();
    return code ? Ref::steal(code) : std::move(source);
}

PyObject *is_valid_failure(int native_line, int line) noexcept {
    return method_failure(kIsValid, native_line, line);
}

PyObject *filter_failure(int native_line) noexcept { return method_failure(kFilter, native_line, 63); }

}  // namespace

int remember_definition_builtins() noexcept {
    if (!compat::kFunctionsKeepBuiltins) return 0;
    PyObject *builtins = module_builtins();
    if (!builtins) return -1;
    store_owned(g_definition_builtins, builtins);
    return 0;
}

PyObject *is_valid_body(PyObject *self, PyObject *df) noexcept {
    // pd_str = self.to_pd_str(df_name="df")
    Ref pd_str =
        Ref::steal(call_method_with_keyword(self, g_names.to_pd_str, g_names.df, g_names.df_name_keywords));
    if (!pd_str) return is_valid_failure(NATIVE_LINE, 24);

    // return eval(pd_str, {"df": df, "pd": pd})
    Ref ns = Ref::steal(PyDict_New());
    if (!ns) return is_valid_failure(NATIVE_LINE, 25);
    if (PyDict_SetItem(ns.get(), g_names.ns_df, df) < 0) return is_valid_failure(NATIVE_LINE, 25);
    Ref pd = Ref::steal(get_module_global(g_names.pd, g_pd_cache));
    if (!pd) return is_valid_failure(NATIVE_LINE, 25);
    if (PyDict_SetItem(ns.get(), g_names.ns_pd, pd.get()) < 0) return is_valid_failure(NATIVE_LINE, 25);
    pd.reset();
    Ref builtins = Ref::steal(frame_builtins());
    if (!builtins) return is_valid_failure(NATIVE_LINE, 25);
    if (PyDict_SetItem(ns.get(), g_names.builtins, builtins.get()) < 0) return is_valid_failure(NATIVE_LINE, 25);
    builtins.reset();
    Ref source = eval_source(pd_str.get());
    if (!source) return is_valid_failure(NATIVE_LINE, 25);
    // Called as Python code calls a built-in: the recursion budget is the evaluated code's frame.
    PyObject *args[2] = {source.get(), ns.get()};
    PyObject *result = fast_call(g_state.eval, args, 2);
    if (!result) return is_valid_failure(NATIVE_LINE, 25);
    return result;
}

PyObject *filter_body(PyObject *self, PyObject *df) noexcept {
    // return df.loc[self._is_valid(df)]
    Ref loc = Ref::steal(get_attr(df, g_names.loc));
    if (!loc) return filter_failure(NATIVE_LINE);
    Ref mask = Ref::steal(call_method(self, g_names.is_valid, df, MissingMethod::attribute));
    if (!mask) return filter_failure(NATIVE_LINE);
    PyObject *result = get_item(loc.get(), mask.get());
    if (!result) return filter_failure(NATIVE_LINE);
    return result;
}

}  // namespace vostrel
