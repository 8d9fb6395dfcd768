#pragma once
// The memory of the regular-expression engine (ICU).
//
// ICU does not survive every failed allocation: its pattern compiler, for one, crashes in its own
// clean-up after one. So ICU never meets one inside our calls: its allocations go through
// functions of ours (its allocator hooks, set as the module loads; ICU hands the memory it
// allocated before them to the same functions, which pass it on to the C library). Each thread
// that runs ICU keeps a reserve, mapped before the work starts; an allocation that the C library
// refuses while a thread works inside an IcuWork is served from that thread's reserve, and the
// work is marked as having run out of memory. Its result is thrown away and the call fails with
// std::bad_alloc (MemoryError), never with an answer that ICU gave for want of memory (a pattern
// "rejected", a value "not matched").
#include <cstddef>

namespace brenlow::ids {

// The reserve a pattern of `pattern_bytes` (the engine's text) may need while it compiles, and
// one match of a value of `value_bytes`. Generous: the compiler's largest need measured is about
// 1.5 KiB per character of the pattern (a class like [\w] is a set of the whole of Unicode).
std::size_t icu_compile_reserve(std::size_t pattern_bytes);
std::size_t icu_match_reserve(std::size_t value_bytes);

// ICU work on the calling thread, which may allocate up to `reserve` bytes more once the C
// library refuses it memory. The constructor throws std::bad_alloc where the reserve cannot be
// mapped (nothing of ICU has run then). Nested works share the outer one's reserve.
class IcuWork {
 public:
  explicit IcuWork(std::size_t reserve);
  ~IcuWork();
  IcuWork(const IcuWork&) = delete;
  IcuWork& operator=(const IcuWork&) = delete;

  // True when an allocation of ICU's was refused memory since this work began (served from the
  // reserve, or refused where the reserve had no room left either): what ICU made or answered
  // must be thrown away, and the call fails with std::bad_alloc.
  bool ran_out() const;
  // Throws std::bad_alloc when ran_out(). Call it once the ICU objects of the work are destroyed.
  void check() const;

 private:
  bool outer_;
};

#ifdef BRENLOW_FAULT_INJECTION
// Test builds only: the C library refuses ICU's allocations inside IcuWork from the n-th on
// (counted from this call, across the threads of the process), as a full address space refuses
// them; 0 refuses none.
void refuse_icu_allocations_from(unsigned long n);
#endif

}  // namespace brenlow::ids
