// Native positions of failure sites. Every failure site of the module reports a positive number of its own:
// the source file's number times 10000 plus the line, so equal lines in two files never share a number.
// Each source file defines `kNativeFile` (its number in VOSTREL_NATIVE_FILES below) before using NATIVE_LINE.
//
// A helper that reports for several statements or methods (the binder, the import statement, the method
// definition) is several failure sites: NATIVE_LINE_FOR adds the caller's source line as a variant, so each
// keeps a number, and so a cached traceback entry, of its own.
#pragma once

namespace vostrel {

#define NATIVE_LINE (kNativeFile * 10000 + __LINE__)
#define NATIVE_LINE_FOR(variant) ((variant) * kNativeVariantStep + NATIVE_LINE)

constexpr int kNativeVariantStep = 1000000;

// The parts of a native number: the file's row and the line within that file.
constexpr int native_file_of(int native_line) { return native_line % kNativeVariantStep / 10000; }
constexpr int native_line_in_file(int native_line) { return native_line % 10000; }

// The native source files, in the order of their numbers (from 1): the number constants and the names that
// traceback entries show are both made from this one list.
#define VOSTREL_NATIVE_FILES(X)                        \
    X(entry, "src/module/entry.cpp")                   \
    X(body, "src/module/body.cpp")                     \
    X(class_builder, "src/module/class_builder.cpp")   \
    X(imports, "src/module/imports.cpp")               \
    X(generic_rule, "src/rules/generic_rule.cpp")      \
    X(evaluation, "src/rules/evaluation.cpp")          \
    X(equality, "src/rules/equality.cpp")              \
    X(composition, "src/rules/composition.cpp")        \
    X(method_object, "src/callable/method_object.cpp") \
    X(probe, "tests/probe/probe.cpp")

namespace native_files {
enum : int {
    none_,
#define VOSTREL_NATIVE_FILE_NUMBER(member, path) member,
    VOSTREL_NATIVE_FILES(VOSTREL_NATIVE_FILE_NUMBER)
#undef VOSTREL_NATIVE_FILE_NUMBER
    count_
};
}  // namespace native_files

}  // namespace vostrel
