// The numbers of this layer's source files in native positions (runtime/native_site.h). The layer below
// reports no failures of its own: these are numbered from 1.
#pragma once
#include "runtime/native_site.h"

#define VOSTREL_RULES_NATIVE_FILES(X)             \
    X(generic_rule, "src/rules/generic_rule.cpp") \
    X(evaluation, "src/rules/evaluation.cpp")     \
    X(equality, "src/rules/equality.cpp")         \
    X(composition, "src/rules/composition.cpp")

namespace vostrel {
namespace native_files {
enum : int { rules_before_ = 0, VOSTREL_RULES_NATIVE_FILES(VOSTREL_NATIVE_FILE_NUMBER) rules_end_ };
}  // namespace native_files
}  // namespace vostrel
