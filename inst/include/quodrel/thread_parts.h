// Working memory shared out among the threads of a team: one buffer, one
// part per thread, each part on memory pages of its own. Plain C++, like
// kernel.h.
//
// Why pages and not cache lines: with the parts of neighbouring threads a
// few cache lines apart (128 bytes and more, never sharing a line or a
// pair of lines), a tree search at k = 100 on an AMD EPYC (Zen 5) still ran
// 2.2 times slower per thread on 15 threads than on one, while 15
// processes ran as fast as one, and moving one thread's candidate rows a
// few kilobytes within its own part made it faster or slower still. The
// likely cause is the processor's prefetchers, which fetch ahead within a
// page and so pulled lines of one thread's candidate sets into the cache of
// the next thread's core, where every store then had to take them back.
// On pages of their own the threads ran within 10% of one thread's speed.
#ifndef QUODREL_THREAD_PARTS_H
#define QUODREL_THREAD_PARTS_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quodrel {

// The page size that parts are kept apart by (4 KiB, the smallest page of
// the processors this runs on).
const std::size_t kThreadPartBytes = 4096;

// `threads` parts of `size` elements of T (value-initialised), or none
// when size is 0.
template <class T>
class ThreadParts {
 public:
  ThreadParts() : stride_(0), first_(nullptr) {}

  ThreadParts(std::size_t threads, std::size_t size)
      : stride_(part_elements(size)), first_(nullptr) {
    if (size == 0 || threads == 0) return;
    buffer_.resize(threads * stride_ + kThreadPartBytes / sizeof(T) + 1);
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(buffer_.data());
    at = (at + kThreadPartBytes - 1) / kThreadPartBytes * kThreadPartBytes;
    first_ = reinterpret_cast<T*>(at);
  }

  // Moved, the parts stay where they are; a copy would not keep them on
  // pages of their own.
  ThreadParts(ThreadParts&&) = default;
  ThreadParts& operator=(ThreadParts&&) = default;
  ThreadParts(const ThreadParts&) = delete;
  ThreadParts& operator=(const ThreadParts&) = delete;

  // Thread t's part, or null when there are none.
  T* part(std::size_t t) const {
    return first_ == nullptr ? nullptr : first_ + t * stride_;
  }

 private:
  // Elements from one part to the next: the fewest that hold `size` and
  // take a whole number of pages, so that every part starts a page.
  static std::size_t part_elements(std::size_t size) {
    std::size_t a = sizeof(T), b = kThreadPartBytes;  // their gcd
    while (b != 0) {
      const std::size_t r = a % b;
      a = b;
      b = r;
    }
    const std::size_t unit = kThreadPartBytes / a;  // whole pages, fewest
    return (size + unit - 1) / unit * unit;
  }

  std::vector<T> buffer_;
  std::size_t stride_;
  T* first_;
};

}  // namespace quodrel

#endif
