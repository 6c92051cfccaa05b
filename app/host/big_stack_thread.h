#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace tarnwick_host {

inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

// Runs `work` on a new thread with a stack of `stack_size` bytes and waits for it; the error is
// the system's text when the thread cannot be started.
std::expected<void, std::string> run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& work);

}  // namespace tarnwick_host
