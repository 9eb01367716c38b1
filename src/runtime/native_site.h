// Native positions of failure sites. Every failure site of the module reports a positive number of its own:
// the source file's number times 10000 plus the line, so equal lines in two files never share a number.
// Each source file defines `kNativeFile` (its number) before using NATIVE_LINE.
//
// A helper that reports for several statements or methods (the binder, the import statement, the method
// definition) is several failure sites: NATIVE_LINE_FOR adds the caller's source line as a variant, so each
// keeps a number, and so a cached traceback entry, of its own.
//
// Each layer that reports failures lists its own source files, numbered after those of the layers below it,
// and the extension's init function hands the names of them all, in the order of their numbers, to the
// traceback entries (set_native_source_names, runtime/traceback.h): this layer knows none of them.
#pragma once

namespace vostrel {

#define NATIVE_LINE (kNativeFile * 10000 + __LINE__)
#define NATIVE_LINE_FOR(variant) ((variant) * kNativeVariantStep + NATIVE_LINE)

constexpr int kNativeVariantStep = 1000000;

// The parts of a native number: the file's number and the line within that file.
constexpr int native_file_of(int native_line) { return native_line % kNativeVariantStep / 10000; }
constexpr int native_line_in_file(int native_line) { return native_line % 10000; }

// For a layer's list of files, X(member, path): its number constants (an enumerator each) and its names.
#define VOSTREL_NATIVE_FILE_NUMBER(member, path) member,
#define VOSTREL_NATIVE_FILE_PATH(member, path) path,

}  // namespace vostrel
