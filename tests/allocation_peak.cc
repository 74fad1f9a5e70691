#include "allocation_peak.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Each block carries its requested size in a header of this many bytes,
// which keeps the block as aligned as malloc's.
constexpr std::size_t kHeader = alignof(std::max_align_t);

// The measuring thread's bytes held since the AllocationPeak was made (less
// than zero once it frees older memory) and the most of them.
thread_local bool counting = false;
thread_local long long held = 0;
thread_local long long most = 0;

}  // namespace

void* operator new(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = size;
  if (counting) {
    held += static_cast<long long>(size);
    if (held > most) most = held;
  }
  return static_cast<char*>(block) + kHeader;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kHeader;
  if (counting)
    held -= static_cast<long long>(*static_cast<std::size_t*>(block));
  std::free(block);
}

void operator delete(void* p, std::size_t /*size*/) noexcept {
  operator delete(p);
}

// The array and nothrow forms of the standard library call the two above.

namespace zarix::test {

AllocationPeak::AllocationPeak() {
  held = 0;
  most = 0;
  counting = true;
}

AllocationPeak::~AllocationPeak() { counting = false; }

std::size_t AllocationPeak::bytes() const {
  return static_cast<std::size_t>(most);
}

}  // namespace zarix::test
