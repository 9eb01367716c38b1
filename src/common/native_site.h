// Native positions of failure sites. Every failure site of the module reports a positive number of its own:
// the source file's number times 10000 plus the line, so equal lines in two files never share a number.
// Each source file defines `kNativeFile` (its row in the file table of traceback.cpp) before using NATIVE_LINE.
//
// A helper that reports for several statements or methods (the binder, the import statement, the method
// definition) is several failure sites: NATIVE_LINE_FOR adds the caller's source line as a variant, so each
// keeps a number, and so a cached traceback entry, of its own.
#pragma once

#define NATIVE_LINE (kNativeFile * 10000 + __LINE__)
#define NATIVE_LINE_FOR(variant) ((variant) * kNativeVariantStep + NATIVE_LINE)

constexpr int kNativeVariantStep = 1000000;

// The parts of a native number: the file's row and the line within that file.
constexpr int native_file_of(int native_line) { return native_line % kNativeVariantStep / 10000; }
constexpr int native_line_in_file(int native_line) { return native_line % 10000; }

namespace native_files {
// Rows of the file table in traceback.cpp; keep both in step.
constexpr int entry = 1;
constexpr int body = 2;
constexpr int class_builder = 3;
constexpr int imports = 4;
constexpr int binding = 5;
constexpr int generic_rule = 6;
constexpr int evaluation = 7;
constexpr int equality = 8;
constexpr int composition = 9;
constexpr int method_object = 10;
constexpr int probe = 11;
}  // namespace native_files
