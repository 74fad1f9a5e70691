// Measures the most memory a piece of code holds at once through the global
// operator new, for tests that bound a decoder's peak:
//   AllocationPeak peak;
//   Decode(body);
//   EXPECT_LE(peak.bytes(), 4 * body.size());
// The program that links allocation_peak.cc gets its replacement of the
// global operator new and delete, which count the requested sizes of every
// allocation; only the thread that made an AllocationPeak is measured, so
// the figures do not depend on what other threads do. Deterministic for a
// given standard library: it counts requested bytes, not what malloc
// rounds them to.
#ifndef ZARIX_TESTS_ALLOCATION_PEAK_H_
#define ZARIX_TESTS_ALLOCATION_PEAK_H_

#include <cstddef>

namespace zarix::test {

// From construction to destruction, the calling thread's allocations are
// counted. Not copyable; one at a time per thread.
class AllocationPeak {
 public:
  AllocationPeak();
  ~AllocationPeak();
  AllocationPeak(const AllocationPeak&) = delete;
  AllocationPeak& operator=(const AllocationPeak&) = delete;

  // The most bytes held at once since construction, beyond what was held
  // then. Memory allocated before and freed since counts as not held, so a
  // caller that frees old memory gets a lower figure, never a higher one.
  std::size_t bytes() const;
};

}  // namespace zarix::test

#endif  // ZARIX_TESTS_ALLOCATION_PEAK_H_
