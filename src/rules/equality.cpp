// __eq__: same exact type, and every instance attribute of self present in other with a value that does not
// compare unequal.
#include <Python.h>

#include <cstring>

#include "callable/operations.h"
#include "callable/recursion_budget.h"
#include "rules/names.h"
#include "rules/native_files.h"
#include "runtime/python.h"
#include "runtime/lock.h"
#include "runtime/ref.h"
#include "runtime/state.h"
#include "rules/generic_rule.h"

namespace vostrel {

namespace {

constexpr int kNativeFile = native_files::equality;

PyObject *eq_failure(int native_line, int line) noexcept {
    return method_failure(kEq, native_line, line);
}

constexpr int kUndecided = -1;

// `a != b` for two exact strs, as the interpreter's own str comparison answers it: a str is kept in the
// narrowest kind that holds it, so equal ones share kind, length and bytes.
int exact_strs_differ(PyObject *a, PyObject *b) noexcept {
    if (!PyUnicode_IS_READY(a) || !PyUnicode_IS_READY(b)) return kUndecided;
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (PyUnicode_GET_LENGTH(b) != length) return 1;
    int kind = PyUnicode_KIND(a);
    if (PyUnicode_KIND(b) != kind) return 1;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * kind) != 0;
}

// `a != b` answered without the generic comparison where both are of one exact built-in type whose
// comparison is plain C that nothing can override: 1 or 0, else kUndecided. Identity decides only for types
// whose values all equal themselves (not float: NaN != NaN).
int differ_in_c(PyObject *a, PyObject *b) noexcept {
    PyTypeObject *type = Py_TYPE(a);
    if (Py_TYPE(b) != type) return kUndecided;
    if (type == &PyLong_Type) return a == b ? 0 : compat::exact_ints_differ(a, b);
    if (type == &PyUnicode_Type) return a == b ? 0 : exact_strs_differ(a, b);
    if (type == &PyFloat_Type) return PyFloat_AS_DOUBLE(a) != PyFloat_AS_DOUBLE(b);
    if (type == &PyBool_Type || a == Py_None) return a != b;
    return kUndecided;
}

// `a != b` as a truth value: 1, 0, or -1 with an exception set.
// `in_c`: whether the interpreter's guard of a comparison would let it in (recursion_budget::room_for_a_call);
// where it would not, every comparison is the interpreter's, which then refuses as Python does.
int not_equal(PyObject *a, PyObject *b, bool in_c) noexcept {
    int differs = in_c ? differ_in_c(a, b) : kUndecided;
    if (differs != kUndecided) return differs;
    recursion_budget::ComparisonRefund refund;
    PyObject *result = PyObject_RichCompare(a, b, Py_NE);
    if (!result) return -1;
    int truth = is_true(result);
    Py_DECREF(result);
    return truth;
}

// The test of one attribute of self, `k in other_dict` and then `other_dict[k] != v`: 1 when it matches, 0 when
// the rules differ, -1 after reporting a failure (at the source line of the membership test or of the
// lookup and comparison).
// `k in other_dict` and `other_dict[k]` stay two accesses even for an exact dictionary: a colliding key of
// other_dict runs its __eq__ in each, and code run by the first may change what the second finds.
int attribute_matches(PyObject *other_dict, PyObject *key, PyObject *value, bool in_c) noexcept {
    int contained = PyDict_CheckExact(other_dict) ? PyDict_Contains(other_dict, key)
                                                   : PySequence_Contains(other_dict, key);
    if (contained < 0) {
        eq_failure(NATIVE_LINE, 47);
        return -1;
    }
    if (!contained) return 0;
    Ref other_value = Ref::steal(get_item(other_dict, key));
    if (!other_value) {
        eq_failure(NATIVE_LINE, 49);
        return -1;
    }
    int differs = not_equal(value, other_value.get(), in_c);
    if (differs < 0) {
        eq_failure(NATIVE_LINE, 49);
        return -1;
    }
    return !differs;
}

// Whether every key of the exact dictionary `dict` from walk position `pos` on is an exact str. A lookup of
// an exact str key in such a dictionary compares in C only, so `k in d` followed by `d[k]` runs no code and
// cannot be told from one lookup. A split table (an instance dictionary sharing its keys with its class)
// holds nothing else: the interpreter turns it into a combined one before any other key goes in. Other
// tables are read key by key. The caller holds the dictionary's critical section.
bool only_exact_str_keys(PyObject *dict, Py_ssize_t pos) noexcept {
    if (compat::dict_is_split(dict)) return true;
    PyObject *key;
    PyObject *value;
    while (PyDict_Next(dict, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// Values whose comparison with each other is the interpreter's C code, with no Python code run.
bool compares_in_c(PyObject *value) noexcept {
    PyTypeObject *type = Py_TYPE(value);
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           value == Py_None;
}

// The same test for an exact str key of an other_dict that holds exact str keys only, with one lookup. Clears
// *still_exact once a comparison may have run code, which could have planted a colliding key since.
int attribute_matches_by_one_lookup(PyObject *other_dict, PyObject *key, PyObject *value, bool in_c,
                                    bool *still_exact) noexcept {
    PyObject *found;
    int got = PyDict_GetItemRef(other_dict, key, &found);
    if (got <= 0) {
        if (got == 0) return 0;
        eq_failure(NATIVE_LINE, 47);
        return -1;
    }
    Ref other_value = Ref::steal(found);
    if (!compares_in_c(value) || !compares_in_c(found)) *still_exact = false;
    int differs = not_equal(value, other_value.get(), in_c);
    if (differs < 0) {
        eq_failure(NATIVE_LINE, 49);
        return -1;
    }
    return !differs;
}

PyObject *answer(bool equal) noexcept {
    PyObject *result = equal ? Py_True : Py_False;
    Py_INCREF(result);
    return result;
}

// How far a walk of both dictionaries in step got before it needed the general loop.
struct StepWalk {
    Py_ssize_t self_pos = 0;   // where the loop over self_dict goes on
    Py_ssize_t other_pos = 0;  // the keys of other_dict before this are those of self_dict, exact strs
    int answer = kUndecided;   // 1 or 0 once the walk has seen the whole answer
};

// Two instances of one class built by one __init__ hold the same keys in the same order. Walked in step, an
// attribute whose key is the same exact str in both and whose values compare in C needs no lookup: with
// exact str keys only, `k in other_dict` and `other_dict[k]` find that entry and run no code, and neither
// does the comparison. The walk itself runs no code either, so it can stop anywhere and leave the rest to
// the general loop. It answers only when that is the whole answer: every attribute matched, or one differs
// and the keys of other_dict not yet seen are exact strs as well, so that no lookup before it ran code.
StepWalk walk_in_step(PyObject *self_dict, PyObject *other_dict) noexcept {
    StepWalk walk;
    if (!PyDict_CheckExact(other_dict)) return walk;
    // Both dictionaries locked for the whole walk, which runs no code.
    CriticalSection2 section(self_dict, other_dict);
    if (PyDict_GET_SIZE(other_dict) != PyDict_GET_SIZE(self_dict)) return walk;
    for (;;) {
        Py_ssize_t self_next = walk.self_pos;
        Py_ssize_t other_next = walk.other_pos;
        PyObject *key, *value, *other_key, *other_value;
        if (!PyDict_Next(self_dict, &self_next, &key, &value)) {
            walk.answer = 1;  // every key of self_dict matched one of other_dict, which holds no more
            return walk;
        }
        if (!PyDict_Next(other_dict, &other_next, &other_key, &other_value)) return walk;
        if (key != other_key || !PyUnicode_CheckExact(key)) return walk;
        int differs = differ_in_c(value, other_value);
        if (differs == kUndecided) return walk;
        if (differs) {
            if (only_exact_str_keys(other_dict, other_next)) walk.answer = 0;
            return walk;
        }
        walk.self_pos = self_next;
        walk.other_pos = other_next;
    }
}

// Walks an exact dictionary in place, failing when its size changes under the walk.
PyObject *compare_exact_dict(PyObject *self_dict, PyObject *other_dict, bool in_c) noexcept {
    StepWalk walk = in_c ? walk_in_step(self_dict, other_dict) : StepWalk();
    if (walk.answer != kUndecided) return answer(walk.answer == 1);
    Py_ssize_t size = PyDict_GET_SIZE(self_dict);
    // One lookup per attribute while nothing can tell it from two: other_dict holds exact str keys only and no
    // code has run since that was checked. The check reads every key, so not for an other_dict much larger.
    bool one_lookup = false;
    if (PyDict_CheckExact(other_dict)) {
        CriticalSection section(other_dict);
        one_lookup = (compat::dict_is_split(other_dict) || PyDict_GET_SIZE(other_dict) <= 2 * size + 8) &&
                     only_exact_str_keys(other_dict, walk.other_pos);
    }
    // The walk's part counts as done only where its lookups could not have run code: with another key in
    // other_dict, the loop of the attributes the walk matched would have compared that key, so it starts over.
    Py_ssize_t pos = one_lookup ? walk.self_pos : 0;
    for (;;) {
        if (PyDict_GET_SIZE(self_dict) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return eq_failure(NATIVE_LINE, 46);
        }
        // The comparisons below can run code that drops the dictionary's own references: each step takes
        // its key and value under the dictionary's lock, as the interpreter's own walk of it does.
        Ref k, v;
        {
            CriticalSection section(self_dict);
            PyObject *key;
            PyObject *value;
            if (PyDict_Next(self_dict, &pos, &key, &value)) {
                k = Ref::borrow(key);
                v = Ref::borrow(value);
            }
        }
        if (!k) return answer(true);
        PyObject *key = k.get();
        int matches;
        if (one_lookup && PyUnicode_CheckExact(key)) {
            matches = attribute_matches_by_one_lookup(other_dict, k.get(), v.get(), in_c, &one_lookup);
        } else {
            matches = attribute_matches(other_dict, k.get(), v.get(), in_c);
            // Its lookups and its comparison can run code that plants a colliding key in other_dict.
            one_lookup = false;
        }
        if (matches < 0) return nullptr;
        if (!matches) return answer(false);
    }
}

// Unpacks one item of an items() walk into key and value; -1 after reporting a failure.
int unpack_item(PyObject *item, Ref &key, Ref &value) noexcept {
    PyObject *first;
    PyObject *second;
    Py_INCREF(item);
    if (unpack_pair(item, &first, &second) < 0) {
        eq_failure(NATIVE_LINE, 46);
        return -1;
    }
    key = Ref::steal(first);
    value = Ref::steal(second);
    return 0;
}

PyObject *compare_items(PyObject *self_dict, PyObject *other_dict, bool in_c) noexcept {
    Ref items = Ref::steal(call_method(self_dict, g_names.items));
    if (!items) return eq_failure(NATIVE_LINE, 46);
    int walked = for_each_item(items, [other_dict, in_c](PyObject *item) {
        Ref key, value;
        if (unpack_item(item, key, value) < 0) return -1;
        return attribute_matches(other_dict, key.get(), value.get(), in_c);
    });
    if (walked == kWalkIterFailed) return eq_failure(NATIVE_LINE, 46);
    if (walked == kWalkNextFailed) return eq_failure(NATIVE_LINE, 46);
    if (walked == kWalkVisitFailed) return nullptr;
    return answer(walked == kWalkEnded);
}

// type(other) != type(self). Where both metaclasses compare with the type's own comparison (as the abc
// metaclass does) that is identity, answered without a call.
int types_differ(PyObject *self, PyObject *other, bool in_c) noexcept {
    auto *self_type = reinterpret_cast<PyObject *>(Py_TYPE(self));
    auto *other_type = reinterpret_cast<PyObject *>(Py_TYPE(other));
    richcmpfunc type_compare = PyType_Type.tp_richcompare;
    if (in_c && Py_TYPE(self_type)->tp_richcompare == type_compare && Py_TYPE(other_type)->tp_richcompare == type_compare)
        return self_type != other_type;
    // A metaclass comparison is Python code that may reassign either object's class: hold both types.
    Ref held_self_type = Ref::borrow(self_type);
    Ref held_other_type = Ref::borrow(other_type);
    return not_equal(other_type, self_type, in_c);
}

}  // namespace

PyObject *eq_body(PyObject *self, PyObject *other) noexcept {
    // if type(other) != type(self): return False
    bool in_c = recursion_budget::room_for_a_call(recursion_budget::current_thread());
    int differ = types_differ(self, other, in_c);
    if (differ < 0) return eq_failure(NATIVE_LINE, 42);
    if (differ) return answer(false);

    Ref other_dict = Ref::steal(get_attr(other, g_names.dict));
    if (!other_dict) return eq_failure(NATIVE_LINE, 45);

    Ref self_dict = Ref::steal(get_attr(self, g_names.dict));
    if (!self_dict) return eq_failure(NATIVE_LINE, 46);
    if (self_dict.get() == Py_None) {
        PyErr_Format(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "items");
        return eq_failure(NATIVE_LINE, 46);
    }
    if (PyDict_CheckExact(self_dict.get())) return compare_exact_dict(self_dict.get(), other_dict.get(), in_c);
    return compare_items(self_dict.get(), other_dict.get(), in_c);
}

}  // namespace vostrel
