// The statements of the module body, in source order.
#pragma once

namespace vostrel {

// Runs the module body; 0, or -1 with the exception set and its traceback entry added.
int run_module_body() noexcept;

// Reports a failure of the execute step or the module body: adds the entry "init vostrel.common.rules.base"
// at the statement's source line and answers -1.
int init_failure(int native_line, int source_line) noexcept;

}  // namespace vostrel
