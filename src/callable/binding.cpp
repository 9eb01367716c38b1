// Argument binding: positional and keyword arguments to a method's required parameters.
#include <Python.h>

#include "callable/binding.h"

#include "runtime/python.h"
#include "runtime/ref.h"
#include "runtime/state.h"

namespace vostrel {

namespace {

// Binding turns a call's positional and keyword arguments into one pointer per parameter.
// bind_arguments_general copies the positionals, then looks up each remaining parameter among the
// keyword names, by identity first and by equality through find_keyword after that. It counts the
// keywords left over, and parse_keywords runs when some remain, to collect them in a dictionary or
// reject them. The pointers written to values are borrowed from the argument vector, which must
// outlive their use. Failures travel as negative codes with a Python exception set.
PyObject *param_name(const ParamList &params, int index) noexcept { return *params.names[index]; }

void raise_count(const ParamList &params, Py_ssize_t given) noexcept {
    // With count 2 and given 1 the text ends "takes exactly 2 positional arguments (1 given)"; the
    // %.1s argument supplies the plural s.
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 params.method_name, "exactly", static_cast<Py_ssize_t>(params.count),
                 params.count == 1 ? "" : "s", given);
}

// Equality of a keyword name with a parameter name, as find_keyword decides it: 1, 0, or -1 on failure.
int keyword_equals(PyObject *name, PyObject *key) noexcept {
    if (key == name) return 1;
    if (PyUnicode_CheckExact(key) && PyUnicode_CheckExact(name)) {
        // Length, kind and data may be read only once a string is ready, so this has to come
        // before the checks below.
        if (PyUnicode_READY(key) < 0 || PyUnicode_READY(name) < 0) return -1;
        Py_ssize_t length = PyUnicode_GET_LENGTH(key);
        if (length != PyUnicode_GET_LENGTH(name)) return 0;
        Py_hash_t key_hash = PyUnstable_Unicode_GET_CACHED_HASH(key);
        Py_hash_t name_hash = PyUnstable_Unicode_GET_CACHED_HASH(name);
        // A cached hash of -1 means not computed yet, so hashes settle inequality only when both
        // are present; equal hashes still need the characters compared.
        if (key_hash != -1 && name_hash != -1 && key_hash != name_hash) return 0;
        int kind = PyUnicode_KIND(key);
        // A ready exact string is stored in the narrowest kind that fits it, so equal strings
        // cannot differ in kind.
        if (kind != PyUnicode_KIND(name)) return 0;
        const void *key_data = PyUnicode_DATA(key);
        const void *name_data = PyUnicode_DATA(name);
        // For two empty strings this reads the terminators, which match, and the memcmp of zero
        // bytes below then answers equal.
        if (PyUnicode_READ(kind, key_data, 0) != PyUnicode_READ(kind, name_data, 0)) return 0;
        if (length == 1) return 1;
        // The kind is the bytes per character: 7 characters of kind 2 compare 14 bytes.
        return memcmp(key_data, name_data, static_cast<size_t>(length) * static_cast<size_t>(kind)) == 0;
    }
    if ((key == Py_None && PyUnicode_CheckExact(name)) || (name == Py_None && PyUnicode_CheckExact(key))) return 0;
    // String subclasses get here, so this may run an arbitrary __eq__, which can raise or return
    // something other than a bool.
    PyObject *result = PyObject_RichCompare(name, key, Py_EQ);
    if (!result) return -1;
    // PyObject_IsTrue can itself fail with -1, which passes through as this function's failure
    // code.
    int truth = result == Py_True ? 1 : (result == Py_False || result == Py_None) ? 0 : PyObject_IsTrue(result);
    Py_DECREF(result);
    return truth;
}

// Equality as parse_keywords decides it for string keys: -1 with an exception when the comparison failed.
int string_key_equals(PyObject *key, PyObject *name) noexcept {
    // Both arguments must be ready string objects; the caller checks the key before it calls.
    if (PyUnicode_GET_LENGTH(key) != PyUnicode_GET_LENGTH(name)) return 0;
    int cmp = PyUnicode_Compare(key, name);
    // PyUnicode_Compare also returns -1 for "less than", so only a pending exception tells a
    // failure from an ordinary mismatch.
    if (cmp == -1 && PyErr_Occurred()) return -1;
    return cmp == 0;
}

// The collector's dictionary is made at the first keyword it takes. Answers kBound, kBindFailed or
// kCollectorNotMade.

int parse_keywords(const ParamList &params, PyObject *kwnames, PyObject *const *kwvalues, PyObject **values,
                   int first_open, Ref &collector) noexcept {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        PyObject *value = kwvalues[i];
        int match = -1;
        // Identity is tried over all open parameters before the string check and any comparison; a
        // hit needs neither.
        for (int p = first_open; p < params.count; ++p) {
            if (key == param_name(params, p)) {
                match = p;
                break;
            }
        }
        if (match >= 0) {
            values[match] = value;
            continue;
        }
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", params.method_name);
            return -1;
        }
        if (PyUnicode_READY(key) < 0) return -1;
        for (int p = first_open; p < params.count; ++p) {
            int equal = string_key_equals(key, param_name(params, p));
            if (equal < 0) return -1;
            if (equal) {
                match = p;
                break;
            }
        }
        if (match >= 0) {
            values[match] = value;
            continue;
        }
        // Parameters below first_open were filled by position, so a keyword naming one of them is
        // a second value for it.
        for (int p = 0; p < first_open && p < params.count; ++p) {
            PyObject *name = param_name(params, p);
            int equal = key == name ? 1 : string_key_equals(key, name);
            if (equal < 0) return -1;
            if (equal) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             params.method_name, key);
                return -1;
            }
        }
        if (params.collects_keywords) {
            // Creation waits until a keyword has matched no parameter, so a call without extras
            // leaves the collector null.
            if (!collector) {
                collector = Ref::steal(PyDict_New());
                // This code stays distinct from -1 because the caller reports this failure without
                // a traceback entry.
                if (!collector) return kCollectorNotMade;
            }
            if (PyDict_SetItem(collector.get(), key, value) < 0) return -1;
            continue;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", params.method_name, key);
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *find_keyword(PyObject *kwnames, PyObject *const *kwvalues, PyObject *name) noexcept {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i)
        if (PyTuple_GET_ITEM(kwnames, i) == name) return kwvalues[i];
    // Equality runs after the identity scan has failed for every name, so an identical name wins
    // even when an earlier one would compare equal.
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        int equal = keyword_equals(name, PyTuple_GET_ITEM(kwnames, i));
        // Null also means "not found", so callers must check PyErr_Occurred to tell the two apart.
        if (equal < 0) return nullptr;
        if (equal) return kwvalues[i];
    }
    return nullptr;
}

int bind_arguments_general(const ParamList &params, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                           PyObject **values, PyObject **collector) noexcept {
    Ref kwargs;
    if (!kwnames) {
        if (nargs != params.count) {
            raise_count(params, nargs);
            return kBindFailed;
        }
        for (int p = 0; p < params.count; ++p) values[p] = args[p];
    } else {
        // Fewer positionals than parameters is acceptable here, since keywords may supply the
        // rest; only an excess fails at once.
        if (nargs > params.count) {
            raise_count(params, nargs);
            return kBindFailed;
        }
        for (Py_ssize_t p = 0; p < nargs; ++p) values[p] = args[p];
        Py_ssize_t unconsumed = PyTuple_GET_SIZE(kwnames);
        // Keyword values follow the positionals in the same vector: with nargs 1, the value of the
        // first keyword is args[1].
        PyObject *const *kwvalues = args + nargs;
        Py_ssize_t nkw = unconsumed;
        for (int p = static_cast<int>(nargs); p < params.count; ++p) {
            // Names from compiled code are interned, as the parameter names are: try identity inline first.
            PyObject *name = param_name(params, p);
            PyObject *found = nullptr;
            for (Py_ssize_t i = 0; i < nkw; ++i) {
                if (PyTuple_GET_ITEM(kwnames, i) == name) {
                    found = kwvalues[i];
                    break;
                }
            }
            if (!found) found = find_keyword(kwnames, kwvalues, name);
            if (found) {
                values[p] = found;
                // With two parameters, one positional and two keywords, finding the second
                // parameter leaves one keyword for parse_keywords to judge.
                --unconsumed;
            } else if (PyErr_Occurred()) {
                return kBindFailed;
            } else {
                // A missing parameter is reported before leftover keywords are examined: with two
                // parameters, one positional and a keyword repeating the first, the error is the
                // count error with 1 given, not "multiple values".
                raise_count(params, p);
                return kBindFailed;
            }
        }
        if (unconsumed > 0) {
            int parsed = parse_keywords(params, kwnames, kwvalues, values, static_cast<int>(nargs), kwargs);
            // Both negative codes go back unchanged, and *collector is not written on any failure
            // path.
            if (parsed < 0) return parsed;
        }
    }
    if (collector) *collector = kwargs.release();
    return kBound;
}

int check_df_name(PyObject *value) noexcept {
    // The type is compared exactly, so an instance of a str subclass is refused.
    if (value == Py_None || Py_TYPE(value) == &PyUnicode_Type) return 0;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "df_name",
                 PyUnicode_Type.tp_name, Py_TYPE(value)->tp_name);
    return -1;
}

}  // namespace vostrel
