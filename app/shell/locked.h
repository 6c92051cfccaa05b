#pragma once

#include <mutex>
#include <utility>

namespace tarnwick_app {

// A value behind its own lock; `with` runs one piece of work while holding it.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& work) {
    std::lock_guard guard(mutex_);
    return std::forward<F>(work)(value_);
  }

  T copy() {
    std::lock_guard guard(mutex_);
    return value_;
  }

 private:
  std::mutex mutex_;
  T value_{};
};

}  // namespace tarnwick_app
