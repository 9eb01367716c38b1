// Module state and the interned name table.
#include "module/state.h"

// Holds the process-wide state and names, and fills the names from one static table:
// build_name_table writes each string through the entry's slot pointer into g_names.
ModuleState g_state;
Names g_names;

namespace {

struct NameEntry {
    PyObject **slot;
    const char *text;
    Py_ssize_t size;  // including the terminator
    bool interned;
};

#define VOSTREL_INTERNED_ENTRY(member, text) {&g_names.member, text, sizeof(text), true},
#define VOSTREL_STRING_ENTRY(member, text) {&g_names.member, text, sizeof(text), false},
const NameEntry kNameTable[] = {
    VOSTREL_INTERNED_NAMES(VOSTREL_INTERNED_ENTRY)
    VOSTREL_STRING_CONSTANTS(VOSTREL_STRING_ENTRY)
};
#undef VOSTREL_INTERNED_ENTRY
#undef VOSTREL_STRING_ENTRY

static_assert(sizeof(kNameTable) / sizeof(kNameTable[0]) == 80, "the name table has 80 entries");

}  // namespace

int build_name_table() noexcept {
    for (const NameEntry &entry : kNameTable) {
        // The size counts the terminator, so "abc" is stored as 4 and passed as 3.
        PyObject *value = entry.interned ? PyUnicode_InternFromString(entry.text)
                                         : PyUnicode_FromStringAndSize(entry.text, entry.size - 1);
        if (!value) return -1;
        // A rerun after a failed import finds older strings here; each is released only once its
        // slot holds the new one.
        PyObject *old = *entry.slot;
        *entry.slot = value;
        Py_XDECREF(old);
        if (PyObject_Hash(value) == -1) return -1;
    }
    return 0;
}
