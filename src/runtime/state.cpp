// Module state and the interned name table.
#include <Python.h>

#include "runtime/state.h"

#include "runtime/ref.h"

namespace vostrel {

// Defines the process-wide globals and expands the name lists into one constant table, pairing
// each slot of g_names with its text. build_name_table then walks that table and stores a new
// string in each slot.
ModuleState g_state;
Names g_names;

namespace {

struct NameEntry {
    PyObject **slot;
    const char *text;
    // sizeof counts the closing NUL: "df" gives 3, so a non-interned text is built from size - 1
    // bytes.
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

constexpr int kNameCount = static_cast<int>(sizeof(kNameTable) / sizeof(kNameTable[0]));
#define VOSTREL_ONE(member, text) +1
static_assert(kNameCount == 0 VOSTREL_INTERNED_NAMES(VOSTREL_ONE) VOSTREL_STRING_CONSTANTS(VOSTREL_ONE),
              "one table entry per name");
#undef VOSTREL_ONE

}  // namespace

int build_name_table() noexcept {
    for (const NameEntry &entry : kNameTable) {
        PyObject *value = entry.interned ? PyUnicode_InternFromString(entry.text)
                                         : PyUnicode_FromStringAndSize(entry.text, entry.size - 1);
        // Slots filled before a failure keep their strings; a later run replaces them.
        if (!value) return -1;
        store_owned(*entry.slot, value);  // a failed earlier load may have left one
        // A str caches its hash when first computed, and name lookups read that cached value
        // directly.
        if (PyObject_Hash(value) == -1) return -1;
    }
    return 0;
}

}  // namespace vostrel
