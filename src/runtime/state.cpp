// Module state, the names the lower layers look up, and the making of a name table.
#include <Python.h>

#include "runtime/state.h"

#include "runtime/ref.h"

namespace vostrel {

ModuleState g_state;
CoreNames g_core_names;

int build_names(const NameEntry *entries, int count) noexcept {
    for (int i = 0; i < count; ++i) {
        const NameEntry &entry = entries[i];
        PyObject *value = entry.interned ? PyUnicode_InternFromString(entry.text)
                                         : PyUnicode_FromStringAndSize(entry.text, entry.size - 1);
        if (!value) return -1;
        store_owned(*entry.slot, value);  // a failed earlier load may have left one
        if (PyObject_Hash(value) == -1) return -1;
    }
    return 0;
}

int build_core_names() noexcept {
#define VOSTREL_CORE_ENTRY(member, text) {&g_core_names.member, text, sizeof(text), true},
    static const NameEntry kEntries[] = {VOSTREL_CORE_NAMES(VOSTREL_CORE_ENTRY)};
#undef VOSTREL_CORE_ENTRY
    return build_names(kEntries, static_cast<int>(sizeof(kEntries) / sizeof(kEntries[0])));
}

}  // namespace vostrel
