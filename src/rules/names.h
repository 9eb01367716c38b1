// The interned names and the string constants of the module body and of GenericRule's methods, which this layer
// and the module above it read. Filled by the execute step, kept for the process.
#pragma once
#include <Python.h>

#include "runtime/state.h"

namespace vostrel {

// The interned names: member, text. "df" and "pd" have a second entry each (the keys of the evaluation
// namespace); interning makes both entries of a pair the same object.
#define VOSTREL_INTERNED_NAMES(X)                                   \
    /* imports and module names */                                  \
    X(abc, "abc")                                                   \
    X(typing, "typing")                                             \
    X(pandas, "pandas")                                             \
    X(metadata, "metadata")                                         \
    X(ABC, "ABC")                                                   \
    X(abstractmethod, "abstractmethod")                             \
    X(Callable, "Callable")                                         \
    X(Dict, "Dict")                                                 \
    X(List, "List")                                                 \
    X(DataFrameMeta, "DataFrameMeta")                               \
    X(pd, "pd")                                                     \
    X(spec, "__spec__")                                             \
    X(initializing, "_initializing")                                \
    X(test, "__test__")                                             \
    X(eval, "eval")                                                 \
    X(GenericRule, "GenericRule")                                   \
    /* class construction */                                        \
    X(mro_entries, "__mro_entries__")                               \
    X(prepare, "__prepare__")                                       \
    X(module, "__module__")                                         \
    X(qualname, "__qualname__")                                     \
    X(doc, "__doc__")                                               \
    /* method names */                                              \
    X(init, "__init__")                                             \
    X(repr, "__repr__")                                             \
    X(len, "__len__")                                               \
    X(is_valid, "_is_valid")                                        \
    X(get_children, "get_children")                                \
    X(to_pd_str, "to_pd_str")                                       \
    X(to_sql_str, "to_sql_str")                                     \
    X(eq, "__eq__")                                                 \
    X(filter, "filter")                                             \
    X(get_augment_func, "get_augment_func")                         \
    X(set_meta, "set_meta")                                         \
    /* parameter and local names */                                 \
    X(self, "self")                                                 \
    X(df, "df")                                                     \
    X(pd_str, "pd_str")                                             \
    X(df_name, "df_name")                                           \
    X(other, "other")                                               \
    X(other_dict, "other_dict")                                     \
    X(k, "k")                                                       \
    X(v, "v")                                                       \
    X(inverse, "inverse")                                           \
    X(kwargs, "kwargs")                                             \
    X(df_meta, "df_meta")                                           \
    X(child, "child")                                               \
    /* annotation key and identifier-like annotation texts */       \
    X(return_, "return")                                            \
    X(None, "None")                                                 \
    X(str, "str")                                                   \
    X(bool_, "bool")                                                \
    X(object, "object")                                             \
    /* attribute names used elsewhere */                            \
    X(loc, "loc")                                                   \
    X(items, "items")                                               \
    X(dict, "__dict__")                                             \
    X(builtins, "__builtins__")                                     \
    /* second entries: keys of the evaluation namespace */          \
    X(ns_df, "df")                                                  \
    X(ns_pd, "pd")

// The string constants that are not interned: member, text.
#define VOSTREL_STRING_CONSTANTS(X)                                      \
    X(ann_data_frame, "pd.DataFrame")                                    \
    X(ann_series, "pd.Series")                                           \
    X(ann_rule_list, "List['GenericRule']")                              \
    X(ann_callable_dict, "Dict[str, Callable]")                          \
    X(code_file_name, "vostrel\\common\\rules\\base")                    \
    X(repr_text, "GenericRule()")

struct Names {
    VOSTREL_INTERNED_NAMES(VOSTREL_NAME_MEMBER)
    VOSTREL_STRING_CONSTANTS(VOSTREL_NAME_MEMBER)
    PyObject *df_name_keywords = nullptr;  // ("df_name",): the keyword names of _is_valid's call of to_pd_str
};

extern Names g_names;

// Fills g_names, the keyword names tuple last. 0, or -1 with an exception set.
int build_name_table() noexcept;

}  // namespace vostrel
