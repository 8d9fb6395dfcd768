// The regular-expression engine when memory runs out: with each of its allocations in a compile
// and a match refused in turn (and every one after it, as a full address space refuses them),
// the work fails with std::bad_alloc, never with a crash, a pattern called invalid or a value
// called unmatched; once nothing is refused the same pattern gives its answer.
#include <gtest/gtest.h>

#include <new>
#include <optional>
#include <string>

#include "ids/icu_memory.h"
#include "ids/xsd_regex.h"

using namespace brenlow::ids;

namespace {

#ifdef BRENLOW_FAULT_INJECTION
struct Refusals {
  explicit Refusals(unsigned long from) { refuse_icu_allocations_from(from); }
  ~Refusals() { refuse_icu_allocations_from(0); }
};

TEST(IcuMemory, EachRefusedAllocationFailsTheWorkAndNothingElse) {
  const struct {
    const char* pattern;
    std::string value;
    bool matches;
  } cases[] = {
      {".*glas.*", "Isolierglas", true},
      // Property classes: the engine builds sets of the whole of Unicode (and keeps some of them).
      {"[\\w]+[\\p{L}\\p{N}]*-\\d{2,4}", "Fenster-2024", true},
      {"[a-z-[aeiou]]+(ab|cd){2}", "xyzabab", true},
      {"[\\p{Lu}][a-z]*", std::string(300, 'x'), false},
  };
  for (const auto& c : cases) {
    unsigned long from = 1;
    for (;; ++from) {
      ASSERT_LT(from, 20000u) << c.pattern;
      std::optional<bool> got;
      try {
        Refusals refusals(from);
        auto p = translate_xsd_pattern(c.pattern);
        ASSERT_TRUE(p) << c.pattern << " refused at allocation " << from << ": " << fmt_ids_error(p.error());
        const MatchResult m = p->match(c.value);
        ASSERT_FALSE(m.is_aborted()) << c.pattern << " at allocation " << from << ": " << m.abort_message();
        got = m.matched();
      } catch (const std::bad_alloc&) {
        continue;
      }
      EXPECT_EQ(*got, c.matches) << c.pattern;
      break;
    }
    EXPECT_GT(from, 1u) << c.pattern;
  }
  // Without refusals the engine still compiles and matches.
  auto again = translate_xsd_pattern("[\\w]+glas");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->match("Isolierglas").matched());
}
#endif

}  // namespace
