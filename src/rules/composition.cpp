// set_meta, which hands metadata down the tree of child rules, and the augmentation hook.
#include <Python.h>

#include "callable/operations.h"
#include "rules/names.h"
#include "rules/native_files.h"
#include "runtime/ref.h"
#include "runtime/state.h"
#include "rules/generic_rule.h"

namespace vostrel {

namespace {

// Passes metadata to the child rules and supplies the default augmentation result, an empty
// dictionary. set_meta_body asks self for its children and calls set_meta on each through
// pass_to_child, by attribute lookup, so a child's own override runs and decides whether the
// metadata goes deeper.
constexpr int kNativeFile = native_files::composition;

PyObject *set_meta_failure(int native_line, int line) noexcept {
    return method_failure(kSetMeta, native_line, line);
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
    // The visitor returns 1 to go on to the next child and -1 to stop at the first failure.
    int walked = for_each_item(children, [df_meta](PyObject *child) {
        return pass_to_child(child, df_meta) < 0 ? -1 : 1;
    });
    if (walked == kWalkIterFailed) return set_meta_failure(NATIVE_LINE, 78);
    if (walked == kWalkNextFailed) return set_meta_failure(NATIVE_LINE, 78);
    // pass_to_child has already reported this failure with its own line, so it is not reported
    // again.
    if (walked == kWalkVisitFailed) return nullptr;
    Py_RETURN_NONE;
}

PyObject *get_augment_func_body() noexcept {
    PyObject *result = PyDict_New();
    if (!result) return method_failure(kGetAugmentFunc, NATIVE_LINE, 75);
    return result;
}

}  // namespace vostrel
