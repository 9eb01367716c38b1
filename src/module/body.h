// The statements of the module body, in source order.
#pragma once

namespace vostrel {

// Runs the module body; 0, or -1 with the exception set and its traceback entry added.
int run_module_body() noexcept;

}  // namespace vostrel
