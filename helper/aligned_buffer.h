#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace tarnwick_helper {

// Memory for reads and writes that bypass the system's cache: page aligned, a whole number of pages.
class AlignedBuffer {
 public:
  static constexpr std::size_t alignment = 4096;

  explicit AlignedBuffer(std::size_t size)
      : size_(size),
        bytes_(
            static_cast<std::uint8_t*>(std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment))) {
    if (!bytes_) throw std::bad_alloc();
  }

  std::span<std::uint8_t> span() { return {bytes_.get(), size_}; }
  std::uint8_t* data() { return bytes_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };
  std::size_t size_;
  std::unique_ptr<std::uint8_t, Free> bytes_;
};

}  // namespace tarnwick_helper
