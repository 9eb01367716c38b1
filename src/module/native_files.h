// The numbers of this layer's source files in native positions (runtime/native_site.h), after those of the
// rules, and the names of all of them, which the extension's init function hands to the traceback entries.
#pragma once
#include "rules/native_files.h"
#include "runtime/native_site.h"
#include "runtime/traceback.h"

#define VOSTREL_MODULE_NATIVE_FILES(X) \
    X(entry, "src/module/entry.cpp")   \
    X(body, "src/module/body.cpp")

namespace vostrel {
namespace native_files {
enum : int { module_before_ = rules_end_ - 1, VOSTREL_MODULE_NATIVE_FILES(VOSTREL_NATIVE_FILE_NUMBER) module_end_ };
}  // namespace native_files

// Every native source file of the extension, in the order of their numbers (from 1).
#define VOSTREL_NATIVE_FILES(X) VOSTREL_RULES_NATIVE_FILES(X) VOSTREL_MODULE_NATIVE_FILES(X)

// Hands the names of the native source files to the traceback entries: the init function's first step, before
// anything can fail.
inline void register_native_files() noexcept {
    static const char *const kPaths[] = {VOSTREL_NATIVE_FILES(VOSTREL_NATIVE_FILE_PATH) nullptr};
    static_assert(sizeof(kPaths) / sizeof(kPaths[0]) == native_files::module_end_, "one name per file number");
    set_native_source_names(kPaths);
}

}  // namespace vostrel
