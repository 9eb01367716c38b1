// set_meta, which hands metadata down the tree of child rules, and the augmentation hook.
#include "callable/operations.h"
#include "common/native_site.h"
#include "common/ref.h"
#include "module/state.h"
#include "rules/generic_rule.h"

namespace {

constexpr int kNativeFile = native_files::composition;

PyObject *set_meta_failure(int native_line, int line) noexcept {
    return method_failure(kParamLists[kSetMeta], native_line, line);
}

// child.set_meta(df_meta); -1 after reporting a failure.
int pass_to_child(PyObject *child, PyObject *df_meta) noexcept {
    Ref result = Ref::steal(call_method(child, g_names.set_meta, df_meta, MissingMethod::attribute));
    if (!result) {
        set_meta_failure(NATIVE_LINE, 79);
        return -1;
    }
    return 0;
}

}  // namespace

PyObject *set_meta_body(PyObject *self, PyObject *df_meta) noexcept {
    // for child in self.get_children(): child.set_meta(df_meta)
    Ref children = Ref::steal(call_method(self, g_names.get_children, MissingMethod::attribute));
    if (!children) return set_meta_failure(NATIVE_LINE, 78);

    PyObject *sequence = children.get();
    if (PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence)) {
        bool is_list = PyList_CheckExact(sequence);
        for (Py_ssize_t i = 0;; ++i) {
            Py_ssize_t length = is_list ? PyList_GET_SIZE(sequence) : PyTuple_GET_SIZE(sequence);
            if (i >= length) break;
            Ref child = Ref::borrow(is_list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i));
            if (pass_to_child(child.get(), df_meta) < 0) return nullptr;
        }
        Py_RETURN_NONE;
    }
    Ref iterator = Ref::steal(PyObject_GetIter(sequence));
    if (!iterator) return set_meta_failure(NATIVE_LINE, 78);
    children.reset();
    for (;;) {
        Ref child = Ref::steal(next_item(iterator.get()));
        if (!child) {
            if (iteration_finished() < 0) return set_meta_failure(NATIVE_LINE, 78);
            Py_RETURN_NONE;
        }
        if (pass_to_child(child.get(), df_meta) < 0) return nullptr;
    }
}

PyObject *get_augment_func_body() noexcept {
    PyObject *result = PyDict_New();
    if (!result) return method_failure(kParamLists[kGetAugmentFunc], NATIVE_LINE, 75);
    return result;
}
