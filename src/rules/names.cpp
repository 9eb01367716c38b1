// The name table of the module body and of GenericRule's methods.
#include <Python.h>

#include "rules/names.h"

#include "runtime/ref.h"

namespace vostrel {

Names g_names;

namespace {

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
    if (build_names(kNameTable, kNameCount) < 0) return -1;
    PyObject *df_name_keywords = PyTuple_Pack(1, g_names.df_name);
    if (!df_name_keywords) return -1;
    store_owned(g_names.df_name_keywords, df_name_keywords);
    return 0;
}

}  // namespace vostrel
