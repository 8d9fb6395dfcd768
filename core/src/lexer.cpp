#include "lexer.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "lexer_scan.h"
#include "util/numfmt.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define BRENLOW_LEXER_SSE2 1
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BRENLOW_LEXER_X86 1
#endif

namespace brenlow {

namespace {

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

struct IdentTable {
  bool v[256] = {};
  constexpr IdentTable() {
    for (int c = 0; c < 256; ++c) v[c] = is_ident_char(static_cast<unsigned char>(c));
  }
  constexpr bool operator[](unsigned char c) const { return v[c]; }
};
constexpr IdentTable kIdentChar;

inline const unsigned char* ubytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Offset of the first byte in [from, to) equal to a, b or c; `to` when there is none.
std::size_t find_any3(const char* base, std::size_t from, std::size_t to, char a, char b, char c) {
  std::size_t i = from;
#if BRENLOW_LEXER_SSE2
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
  while (i + 16 <= to) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb)),
                             _mm_cmpeq_epi8(v, vc));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  for (; i < to; ++i) {
    char x = base[i];
    if (x == a || x == b || x == c) return i;
  }
  return to;
}

// Offset of the first ';', quote, '/', '=' or "END" in [from, n), or of an 'E' before it that
// starts no "END" (the caller looks at what it finds); n when there is none. Only the
// bytes before n are ever read. The arguments of every record are searched by the variant below
// that also counts lists (find_args_candidate_*), which has a 32-byte AVX2 form chosen once at run
// time (the build itself targets baseline x86-64).
std::size_t find_record_candidate_tail(const char* base, std::size_t i, std::size_t n) {
  for (; i < n; ++i) {
    char x = base[i];
    if (x == ';' || x == '\'' || x == '/' || x == '=' || x == 'E') return i;
  }
  return n;
}

#if BRENLOW_LEXER_SSE2
// The candidates among the 16 bytes `v0` (loaded at p; `v2` loaded at p + 2) as the bits of a
// mask. A quote (0x27) and a slash (0x2F) differ in bit 3 alone: one test finds both. "END" is
// found by its 'E' and its 'D' (a candidate is only a place to look at).
__attribute__((always_inline)) inline unsigned candidates_sse2(__m128i v0, __m128i v2) {
  const __m128i semi_or_equals =
      _mm_or_si128(_mm_cmpeq_epi8(v0, _mm_set1_epi8(';')), _mm_cmpeq_epi8(v0, _mm_set1_epi8('=')));
  const __m128i quote_or_slash = _mm_cmpeq_epi8(_mm_or_si128(v0, _mm_set1_epi8(0x08)), _mm_set1_epi8('/'));
  const __m128i end =
      _mm_and_si128(_mm_cmpeq_epi8(v0, _mm_set1_epi8('E')), _mm_cmpeq_epi8(v2, _mm_set1_epi8('D')));
  const __m128i m = _mm_or_si128(semi_or_equals, quote_or_slash);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(m, end)));
}
#endif

std::size_t find_record_candidate_sse2(const char* base, std::size_t from, std::size_t n) {
  std::size_t i = from;
#if BRENLOW_LEXER_SSE2
  while (i + 18 <= n) {
    const char* p = base + i;
    const unsigned mask = candidates_sse2(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)));
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  return find_record_candidate_tail(base, i, n);
}


// The search for record candidates outside a record's arguments (from a '#' whose head does not
// parse), as a type.
struct Sse2Finder {
  static std::size_t find(const char* base, std::size_t from, std::size_t n) {
    return find_record_candidate_sse2(base, from, n);
  }
};

// ---- A record's own list: where it closes ---------------------------------------------------
//
// A record ends at the ')' that closes the list opened by the '(' after its keyword; only blanks
// and comments may stand between it and the ';'. The argument scan counts the lists as it goes:
// the parentheses of a block of bytes are read from two bit masks, so the count costs a few bit
// operations per block, not a stop per parenthesis.

// With `depth` lists open before a block, and the block's '(' and ')' before its first candidate
// as the bits of `opens` and `closes` (bit k: the block's byte k): the bit of the ')' that closes
// the last open list (depth 0), or -1 with `depth` brought past the block. This one reads the
// parentheses one by one, for a block where a ')' comes before a '('; list_close_in_block below
// tells the usual blocks from their counts.
__attribute__((noinline)) int list_close_in_mixed_block(std::uint32_t opens, std::uint32_t closes,
                                                        std::int64_t& depth) {
  for (std::uint32_t all = opens | closes; all; all &= all - 1u) {
    const int k = __builtin_ctz(all);
    if ((opens >> k) & 1u) {
      ++depth;
    } else if (--depth == 0) {
      return k;
    }
  }
  return -1;
}

// list_close_in_mixed_block, for any block.
__attribute__((always_inline)) inline int list_close_in_block(std::uint32_t opens, std::uint32_t closes,
                                                              std::int64_t& depth) {
  const std::int64_t nc = __builtin_popcount(closes);
  if (nc < depth) {
    // Fewer ')' than open lists: none of them closes the last one, in whatever order they come.
    depth += __builtin_popcount(opens) - nc;
    return -1;
  }
  const std::uint32_t first_close = closes & (0u - closes);
  if ((opens & ~(first_close - 1u)) != 0) [[unlikely]]
    return list_close_in_mixed_block(opens, closes, depth);
  // Every '(' stands before every ')' (the usual block): the depth only rises, then only falls.
  const std::int64_t d = depth + __builtin_popcount(opens);
  if (nc < d) {
    depth = d - nc;
    return -1;
  }
  // As many ')' as open lists (a record's last block): the last of them closes the record's list.
  if (nc == d) return 31 - __builtin_clz(closes);
  std::uint32_t c = closes;
  for (std::int64_t k = 1; k < d; ++k) c &= c - 1u;
  return __builtin_ctz(c);
}

// find_record_candidate_* inside a record's arguments, `depth` lists open at `from` (1 at the
// byte after the record's '('): also stops at the ')' that closes the record's own list.
std::size_t find_args_candidate_tail(const char* base, std::size_t i, std::size_t n, std::int64_t& depth) {
  for (; i < n; ++i) {
    const char x = base[i];
    if (x == ';' || x == '\'' || x == '/' || x == '=' || x == 'E') return i;
    if (x == '(') {
      ++depth;
    } else if (x == ')' && --depth == 0) {
      return i;
    }
  }
  return n;
}

std::size_t find_args_candidate_sse2(const char* base, std::size_t from, std::size_t n, std::int64_t& depth) {
  std::size_t i = from;
#if BRENLOW_LEXER_SSE2
  const __m128i vopen = _mm_set1_epi8('('), vclose = _mm_set1_epi8(')');
  while (i + 18 <= n) {
    const char* p = base + i;
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned mask = candidates_sse2(v0, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)));
    // The bytes up to the first candidate (a candidate is never a parenthesis), all without one.
    const unsigned before = mask ^ (mask - 1u);
    const unsigned opens = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v0, vopen))) & before;
    const unsigned closes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v0, vclose))) & before;
    if (closes | opens) {
      const int k = list_close_in_block(opens, closes, depth);
      if (k >= 0) return i + static_cast<std::size_t>(k);
    }
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 16;
  }
#endif
  return find_args_candidate_tail(base, i, n, depth);
}

#if BRENLOW_LEXER_X86
__attribute__((target("avx2"))) inline std::size_t find_args_candidate_avx2(const char* base, std::size_t from,
                                                                      std::size_t n, std::int64_t& depth) {
  std::size_t i = from;
  const __m256i vsemi = _mm256_set1_epi8(';'), veq = _mm256_set1_epi8('=');
  const __m256i vbit3 = _mm256_set1_epi8(0x08), vqs = _mm256_set1_epi8('/');
  const __m256i ve = _mm256_set1_epi8('E'), vd = _mm256_set1_epi8('D');
  const __m256i vopen = _mm256_set1_epi8('('), vclose = _mm256_set1_epi8(')');
  while (i + 34 <= n) {
    const char* p = base + i;
    __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2));
    __m256i m = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(v0, vsemi), _mm256_cmpeq_epi8(v0, veq)),
                                _mm256_cmpeq_epi8(_mm256_or_si256(v0, vbit3), vqs));
    __m256i end = _mm256_and_si256(_mm256_cmpeq_epi8(v0, ve), _mm256_cmpeq_epi8(v2, vd));
    const std::uint32_t mask = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(m, end)));
    const std::uint32_t before = mask ^ (mask - 1u);
    const std::uint32_t opens = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, vopen))) & before;
    const std::uint32_t closes =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v0, vclose))) & before;
    if (closes | opens) {
      const int k = list_close_in_block(opens, closes, depth);
      if (k >= 0) return i + static_cast<std::size_t>(k);
    }
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(mask));
    i += 32;
  }
  return find_args_candidate_sse2(base, i, n, depth);
}
#endif

// ---- A record's keyword: where it ends ------------------------------------------------------
//
// Keywords are long (IFCCARTESIANPOINT): their identifier characters are classified a block at a
// time while the block fits. A letter is a byte that, with bit 5 set (lower case), lies in 'a'..'z'.

// Offset of the first byte at or after `i` that is no identifier character, or n.
std::size_t keyword_end_sse2(const unsigned char* s, std::size_t i, std::size_t n) {
#if BRENLOW_LEXER_SSE2
  const __m128i lower = _mm_set1_epi8(0x20), a = _mm_set1_epi8('a'), zero_c = _mm_set1_epi8('0');
  const __m128i r25 = _mm_set1_epi8(25), r9 = _mm_set1_epi8(9), us = _mm_set1_epi8('_');
  while (i + 16 <= n) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    const __m128i l = _mm_sub_epi8(_mm_or_si128(v, lower), a);
    const __m128i d = _mm_sub_epi8(v, zero_c);
    const __m128i ok = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(l, r25), l),
                                                 _mm_cmpeq_epi8(_mm_min_epu8(d, r9), d)),
                                    _mm_cmpeq_epi8(v, us));
    const unsigned bad = static_cast<unsigned>(_mm_movemask_epi8(ok)) ^ 0xFFFFu;
    if (bad) return i + static_cast<std::size_t>(__builtin_ctz(bad));
    i += 16;
  }
#endif
  while (i < n && kIdentChar[s[i]]) ++i;
  return i;
}

#if BRENLOW_LEXER_X86
// keyword_end_sse2 32 bytes at a time; `maybe_endsec` is cleared when no "END" starts inside the
// keyword, which then holds no ENDSEC.
__attribute__((target("avx2"))) inline std::size_t keyword_end_avx2(const unsigned char* s, std::size_t i,
                                                                    std::size_t n, bool& maybe_endsec) {
  if (i + 34 > n) return keyword_end_sse2(s, i, n);
  const __m256i lower = _mm256_set1_epi8(0x20), a = _mm256_set1_epi8('a'), zero_c = _mm256_set1_epi8('0');
  const __m256i r25 = _mm256_set1_epi8(25), r9 = _mm256_set1_epi8(9), us = _mm256_set1_epi8('_');
  const __m256i ve = _mm256_set1_epi8('E'), vn = _mm256_set1_epi8('N'), vd = _mm256_set1_epi8('D');
  // The keyword's first 32 bytes, which hold most keywords whole; a longer one is read on as
  // keyword_end_sse2 reads it, and may hold ENDSEC.
  {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i l = _mm256_sub_epi8(_mm256_or_si256(v, lower), a);
    const __m256i d = _mm256_sub_epi8(v, zero_c);
    const __m256i ok = _mm256_or_si256(_mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(l, r25), l),
                                                       _mm256_cmpeq_epi8(_mm256_min_epu8(d, r9), d)),
                                       _mm256_cmpeq_epi8(v, us));
    const __m256i end = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(v, ve),
                         _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 1)), vn)),
        _mm256_cmpeq_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 2)), vd));
    const std::uint32_t bad = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(ok));
    if (bad) {
      // "END" at a byte before the keyword's end.
      maybe_endsec = (static_cast<std::uint32_t>(_mm256_movemask_epi8(end)) & ((bad & (0u - bad)) - 1u)) != 0;
      return i + static_cast<std::size_t>(__builtin_ctz(bad));
    }
  }
  return keyword_end_sse2(s, i + 32, n);
}
#endif

struct Sse2ArgsFinder {
  static std::size_t find(const char* base, std::size_t from, std::size_t n, std::int64_t& depth) {
    return find_args_candidate_sse2(base, from, n, depth);
  }
  static std::size_t keyword_end(const unsigned char* s, std::size_t i, std::size_t n, bool&) {
    return keyword_end_sse2(s, i, n);
  }
};
#if BRENLOW_LEXER_X86
struct Avx2ArgsFinder {
  __attribute__((target("avx2"))) static std::size_t find(const char* base, std::size_t from, std::size_t n,
                                                          std::int64_t& depth) {
    return find_args_candidate_avx2(base, from, n, depth);
  }
  __attribute__((target("avx2"))) static std::size_t keyword_end(const unsigned char* s, std::size_t i,
                                                                 std::size_t n, bool& maybe_endsec) {
    return keyword_end_avx2(s, i, n, maybe_endsec);
  }
};
#endif

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a group of hexadecimal digits (an optional leading '+', then at least one digit).
std::optional<std::uint32_t> read_hex(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  if (n > 0 && p[0] == '+') i = 1;
  if (i == n) return std::nullopt;
  std::uint32_t v = 0;
  for (; i < n; ++i) {
    int d = hex_digit(p[i]);
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(d);
  }
  return v;
}

// The escapes of a quoted string, as the string's end and its decoding both read them.
enum class Escape : std::uint8_t {
  Literal,    // a backslash that starts no escape: itself
  Backslash,  // "\\": one backslash
  Page,       // "\S\c": the character c + 0x80 of the selected ISO 8859 part
  Part,       // "\PA\" .. "\PI\": selects ISO 8859 part 1 .. 9 for the \S\ escapes after it
  Control,    // "\N\" or "\F\": no character
  Hex8,       // "\X\hh": the character U+00hh
  Hex16,      // "\X2\": UTF-16 hexadecimal text up to "\X0\"
  Hex32,      // "\X4\": UCS-4 hexadecimal text up to "\X0\"
};
struct EscapeAt {
  Escape kind;
  std::size_t len;
};

// The escape that the backslash at s[i] starts, reading no further than s[n - 1].
EscapeAt escape_at(const unsigned char* s, std::size_t i, std::size_t n) {
  const std::size_t left = n - i;
  if (left >= 2 && s[i + 1] == '\\') return {Escape::Backslash, 2};
  if (left >= 3 && (s[i + 1] == 'N' || s[i + 1] == 'F') && s[i + 2] == '\\') return {Escape::Control, 3};
  if (left < 4) return {Escape::Literal, 1};
  const unsigned char a = s[i + 1], b = s[i + 2], c = s[i + 3];
  if (a == 'S' && b == '\\' && c >= 0x20 && c <= 0x7F) return {Escape::Page, 4};
  if (a == 'P' && b >= 'A' && b <= 'I' && c == '\\') return {Escape::Part, 4};
  if (a == 'X' && (b == '2' || b == '4') && c == '\\') return {b == '2' ? Escape::Hex16 : Escape::Hex32, 4};
  if (a == 'X' && b == '\\' && left >= 5 && read_hex(s + i + 3, 2)) return {Escape::Hex8, 5};
  return {Escape::Literal, 1};
}

// The string's end read byte by byte from `from` (its first inner byte), stepping over escapes
// as decode_step_string reads them (escape_at); inside the hexadecimal text of \X2\ or \X4\ (up
// to \X0\) no other escape is read. Offset just after the closing quote, or absent.
__attribute__((noinline, cold)) std::optional<std::size_t> skip_string_escapes(const char* base, std::size_t from,
                                                                               std::size_t to) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(base);
  std::size_t i = from;
  bool hex_run = false;
  while (i < to) {
    const unsigned char c = s[i];
    if (c == '\'') {
      if (i + 1 < to && s[i + 1] == '\'') {
        i += 2;
        continue;
      }
      return i + 1;
    }
    if (c != '\\') {
      ++i;
    } else if (hex_run) {
      if (to - i >= 4 && s[i + 1] == 'X' && s[i + 2] == '0' && s[i + 3] == '\\') {
        hex_run = false;
        i += 4;
      } else {
        ++i;
      }
    } else {
      const EscapeAt e = escape_at(s, i, to);
      hex_run = e.kind == Escape::Hex16 || e.kind == Escape::Hex32;
      i += e.len;
    }
  }
  return std::nullopt;
}

// Offset just after the quote that closes the string opened at `open`, searching before `to`.
// A quote closes the string unless it is doubled or is the character of a "\S\" escape. Only a
// quote right after the three bytes \S\ can be such a character; for those the string is read
// again from its start with every escape (once per string, so the cost stays linear).
std::optional<std::size_t> skip_string(const char* base, std::size_t open, std::size_t to) {
  std::size_t pos = open + 1;
  while (pos < to) {
    const void* q = std::memchr(base + pos, '\'', to - pos);
    if (!q) return std::nullopt;
    std::size_t k = static_cast<std::size_t>(static_cast<const char*>(q) - base);
    if (k >= open + 4 && base[k - 1] == '\\' && base[k - 2] == 'S' && base[k - 3] == '\\')
      return skip_string_escapes(base, open + 1, to);
    if (k + 1 < to && base[k + 1] == '\'') {
      pos = k + 2;
      continue;
    }
    return k + 1;
  }
  return std::nullopt;
}

// Offset just after the "*/" that closes the comment opened at `open` ("/*"), both bytes of the
// closer lying before `to`.
std::optional<std::size_t> skip_comment(const char* base, std::size_t open, std::size_t to) {
  std::size_t pos = open + 2;
  while (pos < to) {
    const void* q = std::memchr(base + pos, '*', to - pos);
    if (!q) return std::nullopt;
    std::size_t k = static_cast<std::size_t>(static_cast<const char*>(q) - base);
    if (k + 1 < to && base[k + 1] == '/') return k + 2;
    pos = k + 1;
  }
  return std::nullopt;
}

// Offset just after the last byte of text[from, to) that is neither a blank nor inside a comment
// (`from` when there is none), reading forward from `from`, which must not lie inside a string or
// comment; a string left open runs to `to`. Absent when a comment is left open.
__attribute__((noinline, cold)) std::optional<std::size_t> end_before_comments(std::string_view text,
                                                                              std::size_t from, std::size_t to) {
  const char* s = text.data();
  std::size_t end = from;
  std::size_t i = from;
  while (i < to) {
    const char c = s[i];
    if (c == '\'') {
      i = skip_string(s, i, to).value_or(to);
      end = i;
    } else if (c == '/' && i + 1 < to && s[i + 1] == '*') {
      const std::optional<std::size_t> e = skip_comment(s, i, to);
      if (!e) return std::nullopt;
      i = *e;
    } else {
      if (!is_blank(static_cast<unsigned char>(c))) end = i + 1;
      ++i;
    }
  }
  return end;
}

// Past a candidate of a record's text other than ';' and ')' at `i`: a string or comment skipped,
// an '=' noted in `equals` (when given), any other byte stepped over. Absent where the record
// cannot end in its section: a string or comment left open, or an exact ENDSEC, which ends it.
__attribute__((always_inline)) inline std::optional<std::size_t> past_candidate(const char* s, std::size_t i,
                                                                              std::size_t n, bool* equals) {
  const char c = s[i];
  if (c == '\'') return skip_string(s, i, n);
  if (c == '=') {  // rare in arguments: tested after the common candidates
    if (equals) *equals = true;
    return i + 1;
  }
  if (c == '/') return i + 1 < n && s[i + 1] == '*' ? skip_comment(s, i, n) : std::optional<std::size_t>(i + 1);
  if (n - i >= 6 && std::memcmp(s + i, "ENDSEC", 6) == 0) return std::nullopt;
  return i + 1;
}

// The ';' that ends the record whose text is searched from `start`; `equals` (when given) takes
// whether an '=' stands outside strings and comments on the way.
template <class Finder>
__attribute__((always_inline)) inline std::optional<std::size_t> record_end_in_section(std::string_view src,
                                                                                  std::size_t start,
                                                                                  bool* equals = nullptr) {
  const char* s = src.data();
  const std::size_t n = src.size();
  std::size_t i = start;
  while (i < n) {
    i = Finder::find(s, i, n);
    if (i >= n) return std::nullopt;
    if (s[i] == ';') return i;
    const std::optional<std::size_t> next = past_candidate(s, i, n, equals);
    if (!next) return std::nullopt;
    i = *next;
  }
  return std::nullopt;
}

// How the search of a record's arguments ended, when it found no ';' right after the ')' that
// closes the record's list.
enum class ArgsEnd : std::uint8_t {
  Closed,          // that ')', then blanks and comments, then the ';'; or no end at all
  TextAfter,       // other text after that ')' (or only blanks and comments to the end of the bytes)
  ListOpen,        // a ';' met while a list was still open
  StrayQuote,      // a quote where no parameter begins
  TextAfterString, // text other than a ',' or a ')' after a string that ran on over a ';'
};

// A string begins only where a parameter begins, right after a '(' or a ',' (blanks and comments
// between). A quote anywhere else (after a number, a reference, '$', an enumeration, a keyword, a
// list's ')', or inside a binary or an enumeration) opens no string: read as one, it would run to a
// quote in a later comment and take every record between as text of this one. A string that a
// doubled quote or a \S\ escape leaves open runs on over the ';' that ends its record to a later
// quote, maybe one in a comment: such a string, one that holds a ';', is told by the text after the
// quote that ends it, where only a ',' or a ')' may stand (blanks and comments aside).

// parameter_begins_at, once the byte before `q` is neither ',' nor '(': whether the nearest byte
// before `q` that is neither a blank nor inside a comment is one, reading back over blanks and over
// the comment that ended at `comment_end` (the last one stepped over in the list;
// `comment_at_parameter` tells whether a parameter may begin where that comment starts).
__attribute__((noinline, cold)) bool parameter_begins_slow(const char* s, std::size_t from, std::size_t q,
                                                          std::size_t comment_end, bool comment_at_parameter) {
  std::size_t p = q;
  while (p > from && is_blank(static_cast<unsigned char>(s[p - 1]))) --p;
  if (p == from) return true;  // right after the record's '('
  if (s[p - 1] == ',' || s[p - 1] == '(') return true;
  return p == comment_end && comment_at_parameter;
}

// Whether a parameter may begin at `q`, inside a record's list whose text starts at `from` (after
// its '('): the grammar's one rule for where a string may open.
__attribute__((always_inline)) inline bool parameter_begins_at(const char* s, std::size_t from, std::size_t q,
                                                               std::size_t comment_end, bool comment_at_parameter) {
  const char b = s[q - 1];
  if (b == ',' || b == '(') [[likely]]
    return true;
  return parameter_begins_slow(s, from, q, comment_end, comment_at_parameter);
}

// Where the text after a string that ends at `e` is other than a parameter's end: the offset of the
// first byte after it, past blanks and comments, that is neither a ',' nor a ')', or absent. A ';'
// there is left to the scan (a list still open), and so is the end of the bytes.
__attribute__((noinline, cold)) std::optional<std::size_t> text_after_string(std::string_view src, std::size_t e) {
  const std::size_t p = skip_blanks_and_comments(src, e, src.size());
  if (p >= src.size() || src[p] == ',' || src[p] == ')' || src[p] == ';') return std::nullopt;
  return p;
}

// string_parameter_end past a closing quote that a ',' or a ')' does not follow, or past the quote
// of a \S\ escape: the string read again as skip_string reads it, then, for a string that holds a
// ';', the text after it. (Other text after a string that stays inside its record is no run-on
// string; what follows it is the readers' to tell.)
__attribute__((noinline, cold)) std::size_t string_parameter_end_slow(std::string_view src, std::size_t open) {
  const std::size_t n = src.size();
  const std::size_t e = skip_string(src.data(), open, n).value_or(n);
  if (e < n && src[e] != ',' && src[e] != ')' && std::memchr(src.data() + open, ';', e - open)) {
    if (const std::optional<std::size_t> after = text_after_string(src, e)) return n + 1 + *after;
  }
  return e;
}

// The end of the string parameter whose quote is at `open`: the offset just after the quote that
// closes it, as skip_string finds it, unless the rule above tells a run-on string; the size of `src`
// when the string is left open; and, for a run-on string, the size of `src` plus one plus where the
// text after it starts. The usual string, followed at once by a ',' or a ')', is told from the byte
// that also tells a doubled quote.
__attribute__((always_inline)) inline std::size_t string_parameter_end(std::string_view src, std::size_t open) {
  const char* base = src.data();
  const std::size_t to = src.size();
  std::size_t pos = open + 1;
  while (pos < to) {
    const void* q = std::memchr(base + pos, '\'', to - pos);
    if (!q) return to;
    const std::size_t k = static_cast<std::size_t>(static_cast<const char*>(q) - base);
    if (k >= open + 4 && base[k - 1] == '\\' && base[k - 2] == 'S' && base[k - 3] == '\\') break;
    if (k + 1 >= to) return to;
    const char after = base[k + 1];
    if (after == ',' || after == ')') [[likely]]
      return k + 1;
    if (after != '\'') break;
    pos = k + 2;  // a doubled quote
  }
  return string_parameter_end_slow(src, open);
}

// The ';' that ends a record whose arguments are searched from `start`, the byte after the '(' of
// its head: record_end_in_section, except that the record ends at the ')' that closes that '(',
// and that a string stands only as a whole parameter. The offset of that ')' goes to `close`.
// Otherwise `how` tells why the record does not end there, and the offset is that of the text
// after the ')', of the ';' met inside a list, of the quote where no parameter begins, or of the
// text after a string.
template <class ArgsFinder>
__attribute__((always_inline)) inline std::optional<std::size_t> args_end_in_section(std::string_view src,
                                                                                std::size_t start, bool& equals,
                                                                                ArgsEnd& how, std::size_t& close) {
  const char* s = src.data();
  const std::size_t n = src.size();
  std::int64_t depth = 1;
  std::size_t comment_end = 0;        // the last comment stepped over: where it ends, and whether a
  bool comment_at_parameter = false;  // parameter may begin where it starts
  std::size_t i = start;
  while (i < n) {
    i = ArgsFinder::find(s, i, n, depth);
    if (i >= n) return std::nullopt;
    const char c = s[i];
    if (c == ';') {
      // The finder stops at the ')' that closes the record's list before any ';' after it: a ';'
      // found first stands inside a list, where it ends no record.
      how = ArgsEnd::ListOpen;
      return i;
    }
    if (c == ')') {
      // The record's own list closes here; its ';' mostly follows at once.
      close = i;
      if (i + 1 < n && s[i + 1] == ';') [[likely]]
        return i + 1;
      const std::size_t e = skip_blanks_and_comments(src, i + 1, n);
      if (e < n && s[e] == ';') [[likely]]
        return e;
      how = ArgsEnd::TextAfter;
      return e;
    }
    std::optional<std::size_t> next;
    if (c == '\'') {
      if (!parameter_begins_at(s, start, i, comment_end, comment_at_parameter)) [[unlikely]] {
        how = ArgsEnd::StrayQuote;
        return i;
      }
      // Past the string; beyond the end of the bytes for a run-on string.
      i = string_parameter_end(src, i);
      continue;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') [[unlikely]] {
      comment_at_parameter = parameter_begins_at(s, start, i, comment_end, comment_at_parameter);
      next = skip_comment(s, i, n);
      if (next) comment_end = *next;
    } else {
      next = past_candidate(s, i, n, &equals);
    }
    if (!next) return std::nullopt;
    i = *next;
  }
  if (i > n) [[unlikely]] {
    how = ArgsEnd::TextAfterString;
    return i - n - 1;
  }
  return std::nullopt;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the valid UTF-8 sequence starting at p (at most `avail` bytes), 0 when invalid.
std::size_t utf8_seq_len(const unsigned char* p, std::size_t avail) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || !cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

bool utf8_valid(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t l = utf8_seq_len(p + i, n - i);
    if (!l) return false;
    i += l;
  }
  return true;
}

// End of the hexadecimal run of a \X2\ or \X4\ directive starting at `rs`: the first \X0\, or
// the last position from which four bytes still fit.
std::size_t hex_run_end(const unsigned char* s, std::size_t rs, std::size_t n) {
  for (std::size_t p = rs; p + 4 <= n; ++p) {
    if (s[p] == '\\' && s[p + 1] == 'X' && s[p + 2] == '0' && s[p + 3] == '\\') return p;
  }
  return (n >= 3 && n - 3 > rs) ? n - 3 : rs;
}

// Appends the characters of the hexadecimal text s[from, to) of a \X2\ (UTF-16, 4-digit groups;
// unpaired surrogates become U+FFFD) or \X4\ (UCS-4, 8-digit groups; a value that is no Unicode
// scalar value becomes U+FFFD) directive. A shorter last group is ignored, and so is a group that
// is not hexadecimal.
void append_hex_run(std::string& out, const unsigned char* s, std::size_t from, std::size_t to, bool wide) {
  const std::size_t group = wide ? 8 : 4;
  std::uint32_t pending_high = 0;  // an unpaired high surrogate waiting for its partner
  for (std::size_t g = from; g + group <= to; g += group) {
    auto v = read_hex(s + g, group);
    if (!v) continue;
    if (wide) {
      std::uint32_t cp = *v;
      if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
      append_utf8(out, cp);
      continue;
    }
    std::uint32_t u = *v;
    if (pending_high) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (u - 0xDC00));
        pending_high = 0;
        continue;
      }
      append_utf8(out, 0xFFFD);
      pending_high = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      pending_high = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, 0xFFFD);
    } else {
      append_utf8(out, u);
    }
  }
  if (pending_high) append_utf8(out, 0xFFFD);
}

// The upper halves (0xA0 to 0xFF) of ISO 8859 parts 2 to 9.
constexpr char16_t kIso8859Upper[8][96] = {
#include "iso8859_parts.inc"
};

// The character of byte b (0xA0 to 0xFF) in ISO 8859 part `part` (1 to 9); part 1 is Latin-1.
char32_t iso8859_char(int part, unsigned char b) { return part == 1 ? b : kIso8859Upper[part - 2][b - 0xA0]; }

bool words_iequal(std::string_view s, std::string_view word) { return ascii_iequals(s, word); }

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // the common case: both spelt in the same case
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(static_cast<unsigned char>(a[i])) != ascii_upper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool is_valid_utf8(std::string_view s) { return utf8_valid(ubytes(s), s.size()); }

namespace {

// Decodes one UTF-8 character at s[i] (s is valid UTF-8); returns its length.
std::size_t decode_utf8_at(std::string_view s, std::size_t i, char32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (p[0] < 0x80) {
    cp = p[0];
    return 1;
  }
  // A sequence cut off by the end of the text reads as one replacement character, never past it.
  const std::size_t need = p[0] < 0xE0 ? 2 : p[0] < 0xF0 ? 3 : 4;
  if (need > s.size() - i) {
    cp = 0xFFFD;
    return 1;
  }
  if (p[0] < 0xE0) {
    cp = ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    return 2;
  }
  if (p[0] < 0xF0) {
    cp = ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    return 3;
  }
  cp = ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  return 4;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    char32_t c;
    std::size_t l = decode_utf8_at(s, b, c);
    if (!is_unicode_whitespace(c)) break;
    b += l;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    char32_t c;
    decode_utf8_at(s, k, c);
    if (!is_unicode_whitespace(c)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

std::string_view trim_blanks(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_blank(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && is_blank(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string_view trim_blanks_and_comments(std::string_view s) {
  std::size_t b = 0;
  while (true) {
    while (b < s.size() && is_blank(static_cast<unsigned char>(s[b]))) ++b;
    if (s.size() - b < 2 || s[b] != '/' || s[b + 1] != '*') break;
    const std::optional<std::size_t> e = skip_comment(s.data(), b, s.size());
    if (!e) break;
    b = *e;
  }
  std::size_t e = s.size();
  while (e > b && is_blank(static_cast<unsigned char>(s[e - 1]))) --e;
  if (e - b >= 2 && s[e - 2] == '*' && s[e - 1] == '/') e = end_before_comments(s, b, e).value_or(e);
  return s.substr(b, e - b);
}

std::optional<TypedParam> split_typed_param(std::string_view token) {
  const std::string_view t = trim_blanks_and_comments(token);
  if (t.size() < 2 || t.back() != ')') return std::nullopt;
  std::size_t i = 0;
  while (i < t.size() && t[i] != '(') {
    if (t[i] == '/' && i + 1 < t.size() && t[i + 1] == '*') {
      const std::optional<std::size_t> e = skip_comment(t.data(), i, t.size());
      if (!e) return std::nullopt;
      i = *e;
    } else {
      ++i;
    }
  }
  if (i >= t.size()) return std::nullopt;
  return TypedParam{trim_blanks_and_comments(t.substr(0, i)),
                    trim_blanks_and_comments(t.substr(i + 1, t.size() - 2 - i))};
}

ArgList new_arg_list(std::size_t capacity) {
  ArgList l;
  l.reserve(capacity);
  return l;
}

// ---- Values ---------------------------------------------------------------------------------

std::optional<std::string_view> plain_step_string(std::string_view token) {
  if (token.size() < 2 || token.front() != '\'' || token.back() != '\'') return std::nullopt;
  const unsigned char* s = ubytes(token) + 1;
  const std::size_t n = token.size() - 2;
  std::size_t plain = 0;
  while (plain < n && s[plain] < 0x80 && s[plain] != '\'' && s[plain] != '\\') ++plain;
  if (plain != n) return std::nullopt;
  return token.substr(1, n);
}

std::optional<std::string> decode_step_string(std::string_view token) {
  if (token.size() < 2 || token.front() != '\'' || token.back() != '\'') return std::nullopt;
  // Most texts are plain ASCII without quotes or escapes: the text is then the bytes as they are.
  if (const std::optional<std::string_view> plain = plain_step_string(token)) return std::string(*plain);
  const unsigned char* s = ubytes(token) + 1;
  const std::size_t n = token.size() - 2;
  std::string out;
  out.reserve(n);
  // Suffix validity of the current run of 8-bit bytes, computed only when a run is not valid
  // UTF-8 as a whole, so that a long invalid run costs linear time.
  std::vector<unsigned char> suffix_ok;
  std::size_t seg_begin = 0, seg_end = 0;  // the run that suffix_ok describes
  int part = 1;                            // the ISO 8859 part of the \S\ escapes
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c == '\'') {
      out.push_back('\'');
      i += (i + 1 < n && s[i + 1] == '\'') ? 2 : 1;
      continue;
    }
    if (c == '\\') {
      const EscapeAt e = escape_at(s, i, n);
      switch (e.kind) {
        case Escape::Literal:
        case Escape::Backslash:
          out.push_back('\\');
          break;
        case Escape::Page:
          append_utf8(out, iso8859_char(part, static_cast<unsigned char>(0x80 + s[i + 3])));
          break;
        case Escape::Part:
          part = s[i + 2] - 'A' + 1;
          break;
        case Escape::Control:
          break;
        case Escape::Hex8:
          append_utf8(out, *read_hex(s + i + 3, 2));
          break;
        case Escape::Hex16:
        case Escape::Hex32: {
          const std::size_t j = hex_run_end(s, i + 4, n);
          append_hex_run(out, s, i + 4, j, e.kind == Escape::Hex32);
          i = std::min(j + 4, n);
          continue;
        }
      }
      i += e.len;
      continue;
    }
    if (c >= 0x80) {
      if (i >= seg_end || i < seg_begin) {
        // A new run: up to the next quote or backslash.
        std::size_t r = i;
        while (r < n && s[r] != '\'' && s[r] != '\\') ++r;
        if (utf8_valid(s + i, r - i)) {
          out.append(reinterpret_cast<const char*>(s + i), r - i);
          i = r;
          continue;
        }
        seg_begin = i;
        seg_end = r;
        suffix_ok.assign(r - i + 1, 0);
        suffix_ok[r - i] = 1;
        for (std::size_t k = r; k-- > i;) {
          std::size_t l = s[k] < 0x80 ? 1 : utf8_seq_len(s + k, r - k);
          suffix_ok[k - i] = (l && suffix_ok[k - i + l]) ? 1 : 0;
        }
      }
      if (suffix_ok[i - seg_begin]) {
        out.append(reinterpret_cast<const char*>(s + i), seg_end - i);
        i = seg_end;
        continue;
      }
      append_utf8(out, c);
      ++i;
      continue;
    }
    // A run of plain ASCII, copied as it is.
    std::size_t r = i + 1;
    while (r < n && s[r] < 0x80 && s[r] != '\'' && s[r] != '\\') ++r;
    out.append(reinterpret_cast<const char*>(s + i), r - i);
    i = r;
  }
  return out;
}

StepValue parse_value(std::string_view token) {
  std::string_view t = trim_blanks(token);
  if (!t.empty() && (t.front() == '/' || t.back() == '/')) t = trim_blanks_and_comments(t);
  if (t.empty()) return StepValue::null();
  const unsigned char c = static_cast<unsigned char>(t[0]);
  switch (c) {
    case '#': {
      std::size_t i = 1;
      if (i < t.size() && t[i] == '+') ++i;
      if (i == t.size()) return StepValue::raw(t);
      StepId v = 0;
      for (; i < t.size(); ++i) {
        unsigned char d = static_cast<unsigned char>(t[i]);
        if (!is_digit(d)) return StepValue::raw(t);
        StepId nv;
        if (__builtin_mul_overflow(v, StepId{10}, &nv) || __builtin_add_overflow(nv, StepId(d - '0'), &v))
          return StepValue::raw(t);
      }
      return StepValue::ref(v);
    }
    case '$':
      return t.size() == 1 ? StepValue::null() : StepValue::raw(t);
    case '*':
      return t.size() == 1 ? StepValue::derived() : StepValue::raw(t);
    case '\'': {
      auto s = decode_step_string(t);
      if (!s) return StepValue::raw(t);
      return StepValue::text(std::move(*s));
    }
    case '(':
      if (t.size() >= 2 && t.back() == ')') return StepValue::list(t.substr(1, t.size() - 2));
      return StepValue::raw(t);
    case '.':
      if (t.size() >= 3 && t.back() == '.') return StepValue::enumeration(t.substr(1, t.size() - 2));
      return StepValue::raw(t);
    default:
      break;
  }
  if (c == '+' || c == '-' || is_digit(c)) {
    double v;
    if (parse_double(t, v)) return StepValue::real(v);
    if (c == '+' || c == '-') {
      std::string_view w = t.substr(1);
      const double sign = c == '-' ? -1.0 : 1.0;
      if (words_iequal(w, "inf") || words_iequal(w, "infinity"))
        return StepValue::real(sign * std::numeric_limits<double>::infinity());
      if (words_iequal(w, "nan"))
        return StepValue::real(std::copysign(std::numeric_limits<double>::quiet_NaN(), sign));
    }
  }
  return StepValue::raw(t);
}

// ---- Records and arguments ------------------------------------------------------------------

namespace {

// The blanks and comments between two parts of a record's head. Heads seldom hold a comment, so
// past the blanks the common case is one byte test.
__attribute__((always_inline)) inline std::size_t skip_head_gap(const unsigned char* s, std::size_t i,
                                                               std::size_t n) {
  // No gap, or one space ("#1= IFCWALL("), is the common case.
  if (i + 1 < n) {
    if (s[i] == ' ') {
      if (s[i + 1] > ' ' && s[i + 1] != '/') return i + 1;
    } else if (s[i] > ' ' && s[i] != '/') {
      return i;
    }
  }
  while (i < n && is_blank(s[i])) ++i;
  if (i + 1 < n && s[i] == '/' && s[i + 1] == '*')
    return skip_blanks_and_comments(std::string_view(reinterpret_cast<const char*>(s), n), i, n);
  return i;
}

// "#digits = KEYWORD (" from s[0], with blanks and comments between the parts; fills the id and
// the keyword and gives the offset of the '(' (0 when the head does not parse). Reads no further
// than the '('.
// `maybe_endsec` is set unless the keyword surely holds no "ENDSEC".
template <class Finder>
__attribute__((always_inline)) inline std::size_t read_record_head_with(const unsigned char* s, std::size_t n,
                                                                       RawRecord& out, bool& maybe_endsec) {
  if (n < 2 || s[0] != '#' || !is_digit(s[1])) return 0;
  std::size_t i = 1;
  StepId id = 0;
  if (n >= 9) {
    // Up to seven digits followed by a non-digit, read eight bytes at once (no data-dependent
    // branch per digit).
    std::uint64_t chunk;
    std::memcpy(&chunk, s + 1, 8);
    const std::uint64_t x = chunk ^ 0x3030303030303030ull;  // digits become 0..9
    const std::uint64_t non_digit = ((x + 0x7676767676767676ull) | x) & 0x8080808080808080ull;
    if (non_digit) {
      const unsigned len = static_cast<unsigned>(__builtin_ctzll(non_digit)) / 8;  // >= 1
      // Right-align the digits (most significant first in memory) and combine them pairwise.
      std::uint64_t d = x << (8 * (8 - len));
      d = (d * 10 + (d >> 8)) & 0x00FF00FF00FF00FFull;
      d = (d * 100 + (d >> 16)) & 0x0000FFFF0000FFFFull;
      d = (d * 10000 + (d >> 32)) & 0x00000000FFFFFFFFull;
      id = d;
      i = 1 + len;
    }
  }
  while (i < n && is_digit(s[i])) {
    id = id * 10 + static_cast<StepId>(s[i] - '0');  // modulo 2^64 by unsigned wrap-around
    ++i;
  }
  if (i < n && s[i] != '=') i = skip_head_gap(s, i, n);
  if (i >= n || s[i] != '=') return 0;
  ++i;
  i = skip_head_gap(s, i, n);
  if (i >= n) return 0;
  const std::size_t kw = i;
  i = Finder::keyword_end(s, i, n, maybe_endsec);
  if (i == kw) return 0;
  out.type_name = std::string_view(reinterpret_cast<const char*>(s) + kw, i - kw);
  out.id = id;
  if (i < n && s[i] != '(') i = skip_head_gap(s, i, n);
  if (i >= n || s[i] != '(') return 0;
  return i;
}

__attribute__((always_inline)) inline std::size_t read_record_head(const unsigned char* s, std::size_t n,
                                                                  RawRecord& out) {
  bool maybe_endsec = true;
  return read_record_head_with<Sse2ArgsFinder>(s, n, out, maybe_endsec);
}

// Where the text s[0, n) ends without the blanks and comments after its last token, reading no
// further back than open + 1 (the byte after the record's '('); open + 1 when a comment there is
// left open.
__attribute__((noinline, cold)) std::size_t end_before_tail(const unsigned char* s, std::size_t open, std::size_t n) {
  std::size_t e = n;
  while (e > open + 1 && is_blank(s[e - 1])) --e;
  // Only a text that ends with "*/" may end with a comment; which "/*" opened it is known only
  // from reading the text forward (a comment may hold "/*").
  if (e - (open + 1) >= 2 && s[e - 2] == '*' && s[e - 1] == '/')
    return end_before_comments(std::string_view(reinterpret_cast<const char*>(s), n), open + 1, e).value_or(open + 1);
  return e;
}

// With the '(' at `open` and the record text ending at `n` (exclusive): drops trailing blanks
// and comments and takes the text up to the last ')' as the arguments.
__attribute__((always_inline)) inline bool parse_record_tail(const unsigned char* s, std::size_t open, std::size_t n,
                                                           RawRecord& out) {
  std::size_t e = n;
  if (e == open + 1 || s[e - 1] != ')') {  // most records end right at their ')'
    e = end_before_tail(s, open, n);
    if (e == open + 1 || s[e - 1] != ')') return false;
  }
  out.args = std::string_view(reinterpret_cast<const char*>(s) + open + 1, e - 1 - (open + 1));
  return true;
}

}  // namespace

// True when the keyword holds "ENDSEC". `avail` bytes are readable from the keyword's start
// (the keyword lies inside the source, followed by at least its '('). Checked for every record,
// so 16 keyword bytes at a time and no library call.
__attribute__((always_inline)) inline bool keyword_contains_endsec(std::string_view kw, std::size_t avail) {
  if (kw.size() < 6) return false;
  std::size_t k = 0;
#if BRENLOW_LEXER_SSE2
  const __m128i ve = _mm_set1_epi8('E'), vn = _mm_set1_epi8('N'), vd = _mm_set1_epi8('D');
  bool clear = true;
  for (; k + 5 < kw.size(); k += 16) {
    if (k + 18 > avail) {
      clear = false;
      break;
    }
    const char* p = kw.data() + k;
    __m128i m = _mm_and_si128(
        _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), ve),
                      _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), vn)),
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)), vd));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    const std::size_t starts = kw.size() - 5 - k;  // "END" start positions that fit ENDSEC
    if (starts < 16) mask &= (1u << starts) - 1;
    if (mask) {
      clear = false;
      break;
    }
  }
  if (clear) return false;
#endif
  for (; k + 6 <= kw.size(); ++k) {
    if (kw[k] == 'E' && kw[k + 1] == 'N' && kw[k + 2] == 'D' && kw[k + 3] == 'S' && kw[k + 4] == 'E' &&
        kw[k + 5] == 'C')
      return true;
  }
  return false;
}

bool parse_record_header_into(std::string_view text, RawRecord& out) {
  const unsigned char* s = ubytes(text);
  const std::size_t open = read_record_head(s, text.size(), out);
  return open != 0 && parse_record_tail(s, open, text.size(), out);
}

namespace {

// A record whose list, opened at `open` (an offset from `start`), did not end at the ')' that
// closes it (`how`, `at` and `close` as args_end_in_section gives them). Nothing after that ')',
// after a ';' met inside the list, after a quote where no parameter begins or after the text that
// follows a string, is read as this record's text: a quote there would open a string that a quote
// in a later comment closes, and take every record between as text of this one.
__attribute__((noinline, cold)) ScanRecord unclosed_record(std::string_view src, std::size_t start, std::size_t open,
                                                           ArgsEnd how, std::size_t at, std::size_t close,
                                                           RawRecord& rec, std::size_t& end) {
  if (how == ArgsEnd::ListOpen || how == ArgsEnd::StrayQuote || how == ArgsEnd::TextAfterString) {
    end = at;
    return how == ArgsEnd::ListOpen     ? ScanRecord::ListOpen
           : how == ArgsEnd::StrayQuote ? ScanRecord::StrayQuote
                                        : ScanRecord::TextAfterString;
  }
  // Only blanks and comments after the ')', to the end of the bytes (a comment left open): the
  // record has no ';'.
  if (at >= src.size()) return ScanRecord::Unterminated;
  end = at;
  rec.args = std::string_view(src.data() + start + open + 1, close - (start + open + 1));
  return ScanRecord::TextAfterList;
}

// Where the list of a complex instance "#id = (" opens, as an offset from `start` ('#'), or 0
// when the text there is no such head.
std::size_t complex_instance_open(std::string_view src, std::size_t start) {
  const std::size_t n = src.size();
  std::size_t i = start + 1;
  if (i >= n || !is_digit(static_cast<unsigned char>(src[i]))) return 0;
  while (i < n && is_digit(static_cast<unsigned char>(src[i]))) ++i;
  i = skip_blanks_and_comments(src, i, n);
  if (i >= n || src[i] != '=') return 0;
  i = skip_blanks_and_comments(src, i + 1, n);
  return i < n && src[i] == '(' ? i - start : 0;
}

// A record whose head does not parse (a complex instance, a stray '#') or whose keyword holds
// ENDSEC: its end is searched from its '#'. A complex instance ends, as a record does, at the
// ')' that closes the list opened after its '='.
__attribute__((noinline, cold)) ScanRecord scan_record_from_hash(std::string_view src, std::size_t start,
                                                                 std::size_t open, RawRecord& rec, std::size_t& end) {
  if (open == 0) {
    if (const std::size_t list = complex_instance_open(src, start)) {
      bool equals = false;
      ArgsEnd how = ArgsEnd::Closed;
      std::size_t close = 0;
      const std::optional<std::size_t> e =
          args_end_in_section<Sse2ArgsFinder>(src, start + list + 1, equals, how, close);
      if (how != ArgsEnd::Closed) return unclosed_record(src, start, list, how, *e, close, rec, end);
      if (!e) return ScanRecord::Unterminated;
      end = *e;
      return ScanRecord::Unparsed;
    }
  }
  const std::optional<std::size_t> e = record_end_in_section<Sse2Finder>(src, start);
  if (!e) return ScanRecord::Unterminated;
  end = *e;
  if (open == 0 || !parse_record_tail(ubytes(src) + start, open, *e - start, rec)) return ScanRecord::Unparsed;
  return equals_in_args(rec.args) ? ScanRecord::RunOn : ScanRecord::Parsed;
}

template <class ArgsFinder>
__attribute__((always_inline)) inline ScanRecord scan_record(std::string_view src, std::size_t start, RawRecord& rec,
                                                              std::size_t& end) {
  const unsigned char* s = ubytes(src) + start;
  // A parsed head holds no quote or ';' outside the comments it stepped over, so the record's end
  // can be searched from its '(' on; only an ENDSEC inside the keyword itself must still end the
  // section.
  bool maybe_endsec = true;
  const std::size_t open = read_record_head_with<ArgsFinder>(s, src.size() - start, rec, maybe_endsec);
  if (open == 0 || (maybe_endsec && keyword_contains_endsec(rec.type_name, src.size() - static_cast<std::size_t>(
                                                                                rec.type_name.data() - src.data()))))
      [[unlikely]]
    return scan_record_from_hash(src, start, open, rec, end);
  // Argument texts hold no '=' outside strings and comments: one there is the head of a record
  // run into this one.
  bool equals = false;
  ArgsEnd how = ArgsEnd::Closed;
  std::size_t close = 0;
  const std::optional<std::size_t> e = args_end_in_section<ArgsFinder>(src, start + open + 1, equals, how, close);
  if (how != ArgsEnd::Closed) [[unlikely]]
    return unclosed_record(src, start, open, how, *e, close, rec, end);
  if (!e) return ScanRecord::Unterminated;
  end = *e;
  // The arguments: up to the ')' that closed the list.
  rec.args = std::string_view(src.data() + start + open + 1, close - (start + open + 1));
  return equals ? ScanRecord::RunOn : ScanRecord::Parsed;
}

ScanRecord scan_record_sse2(std::string_view src, std::size_t start, RawRecord& rec, std::size_t& end) {
  return scan_record<Sse2ArgsFinder>(src, start, rec, end);
}

#if BRENLOW_LEXER_X86
// Flattened: the finder, compiled for AVX2, is inlined into the scan loop with everything else.
__attribute__((target("avx2"), flatten)) ScanRecord scan_record_avx2(std::string_view src, std::size_t start, RawRecord& rec,
                                                            std::size_t& end) {
  return scan_record<Avx2ArgsFinder>(src, start, rec, end);
}
#endif

using RecordScanner = ScanRecord (*)(std::string_view, std::size_t, RawRecord&, std::size_t&);

// Every record of every scan passes through here: the variant for the machine's widest vectors
// is chosen once.
RecordScanner pick_record_scanner() {
#if BRENLOW_LEXER_X86
  if (__builtin_cpu_supports("avx2")) return scan_record_avx2;
#endif
  return scan_record_sse2;
}

const RecordScanner record_scanner = pick_record_scanner();

}  // namespace

ScanRecord scan_data_record(std::string_view src, std::size_t start, RawRecord& rec, std::size_t& end) {
  return record_scanner(src, start, rec, end);
}

namespace {

// The bytes of a record's text from `start` to `end` as the scan reads them: f(i, false) for each
// byte outside strings and comments, f(i, true) for the opening quote of each string (the string
// one token); comments are stepped over. Ends at a string or comment that runs past `end`.
template <class F>
void for_each_read_byte(std::string_view src, std::size_t start, std::size_t end, F&& f) {
  const char* s = src.data();
  std::size_t i = start;
  while (i < end) {
    const char c = s[i];
    if (c == '\'' || (c == '/' && i + 1 < end && s[i + 1] == '*')) {
      const std::optional<std::size_t> e = c == '\'' ? skip_string(s, i, end) : skip_comment(s, i, end);
      if (!e) return;
      if (c == '\'') f(i, true);
      i = *e;
      continue;
    }
    f(i, false);
    ++i;
  }
}

// Where the innermost list still open at the ';' at `semi` opens, reading the record from its '#'
// at `start` as the scan read it (strings and comments stepped over).
std::size_t innermost_open_list(std::string_view src, std::size_t start, std::size_t semi) {
  std::vector<std::size_t> open;
  for_each_read_byte(src, start, semi, [&](std::size_t i, bool string) {
    if (string) return;
    if (src[i] == '(') {
      open.push_back(i);
    } else if (src[i] == ')' && !open.empty()) {
      open.pop_back();
    }
  });
  return open.empty() ? start : open.back();
}

// Whether an ENDSEC (any case) stands in the bytes at or after `from`, strings and comments read as
// any other bytes. Past a fault in a record the pairing of the quotes after it is not known (a
// closed string written after a list, a quote inside a binary): read from the fault, a string would
// open at what closes one and hide the section's end, and a model that has its ENDSEC would be
// called cut short. Only bytes that hold no ENDSEC at all are.
bool endsec_in_bytes(std::string_view src, std::size_t from) {
  const char* s = src.data();
  const std::size_t n = src.size();
  for (std::size_t i = from; i + 6 <= n; ++i) {
    if ((s[i] == 'E' || s[i] == 'e') && ascii_iequals(src.substr(i, 6), "ENDSEC")) return true;
  }
  return false;
}

// Where the last token before `at` starts, in the record whose '#' is at `start`, read as the scan
// read it (strings, as one token, and comments stepped over; blanks skipped).
std::size_t token_before(std::string_view src, std::size_t start, std::size_t at) {
  std::size_t last = start;
  for_each_read_byte(src, start, at, [&](std::size_t i, bool string) {
    if (string || !is_blank(static_cast<unsigned char>(src[i]))) last = i;
  });
  return last;
}

// The offset of the '=' of a record head "#id =" that starts at `at`, or absent.
std::optional<std::size_t> record_head_equals(std::string_view src, std::size_t at) {
  const std::size_t n = src.size();
  if (at + 1 >= n || src[at] != '#' || !is_digit(static_cast<unsigned char>(src[at + 1]))) return std::nullopt;
  std::size_t i = at + 1;
  while (i < n && is_digit(static_cast<unsigned char>(src[i]))) ++i;
  i = skip_blanks_and_comments(src, i, n);
  if (i < n && src[i] == '=') return i;
  return std::nullopt;
}

}  // namespace

std::optional<DataWalkEnd> unread_record_end(std::string_view src, std::size_t start, std::size_t end, ScanRecord r,
                                             const RawRecord& rec) {
  if (r == ScanRecord::Unterminated) return DataWalkEnd{DataWalkEnd::Kind::Unterminated, start, 0, 0};
  if (end - start > 0xFFFFFFFFull) return DataWalkEnd{DataWalkEnd::Kind::RecordTooLong, start, 0, end - start};
  if (r == ScanRecord::ListOpen) {
    // A file cut inside a list, with text appended after the cut, has no ENDSEC after it.
    DataWalkEnd e = malformed_record_end(src, start, MalformedRecord::ListOpen, end);
    if (e.kind == DataWalkEnd::Kind::Malformed) e.list = innermost_open_list(src, start, end);
    return e;
  }
  if (r == ScanRecord::StrayQuote || r == ScanRecord::TextAfterString) {
    if (!endsec_in_bytes(src, end)) return DataWalkEnd{DataWalkEnd::Kind::MissingEndsec, src.size(), 0, 0};
    const bool quote = r == ScanRecord::StrayQuote;
    DataWalkEnd e{DataWalkEnd::Kind::Malformed, start,
                  static_cast<unsigned char>(quote ? MalformedRecord::StrayQuote : MalformedRecord::TextAfterString),
                  end};
    e.token = token_before(src, start, end);
    e.found = static_cast<unsigned char>(src[quote ? e.token : end]);
    if (!quote) {  // the first ';' the string ran over
      const void* semi = std::memchr(src.data() + e.token, ';', end - e.token);
      e.list = semi ? static_cast<std::size_t>(static_cast<const char*>(semi) - src.data()) : 0;
    }
    return e;
  }
  if (r == ScanRecord::TextAfterList) {
    // An '=' inside the list, or the head of the next record right after it, tells a record broken
    // there or one whose ';' was lost.
    const auto args_at = static_cast<std::size_t>(rec.args.data() - src.data());
    if (const std::optional<std::size_t> eq = equals_in_args(rec.args))
      return malformed_record_end(src, start, equals_fault(rec.args, *eq), args_at + *eq);
    if (const std::optional<std::size_t> eq = record_head_equals(src, end))
      return malformed_record_end(src, start, MalformedRecord::HeadInArgs, *eq);
    // The section's ENDSEC right after the ')': the last record lacks its ';'.
    if (src.size() - end >= 6 && ascii_iequals(src.substr(end, 6), "ENDSEC"))
      return DataWalkEnd{DataWalkEnd::Kind::Unterminated, start, 0, 0};
    if (!endsec_in_bytes(src, end)) return DataWalkEnd{DataWalkEnd::Kind::MissingEndsec, src.size(), 0, 0};
    DataWalkEnd e{DataWalkEnd::Kind::Malformed, start, static_cast<unsigned char>(MalformedRecord::TextAfterList), end};
    e.found = static_cast<unsigned char>(src[end]);
    return e;
  }
  if (r == ScanRecord::Unparsed) {
    std::size_t equals_at = 0;
    if (const std::optional<MalformedRecord> fault = unparsed_record_fault(src.substr(start, end - start), &equals_at))
      return malformed_record_end(src, start, *fault, equals_at ? start + equals_at : 0);
    return std::nullopt;
  }
  const std::size_t eq = equals_in_args(rec.args).value_or(0);
  return malformed_record_end(src, start, equals_fault(rec.args, eq),
                              static_cast<std::size_t>(rec.args.data() - src.data()) + eq);
}

std::size_t parse_record_head(std::string_view text, RawRecord& out) {
  return read_record_head(ubytes(text), text.size(), out);
}

std::optional<RawRecord> parse_record_header(std::string_view text) {
  RawRecord r;
  if (!parse_record_header_into(text, r)) return std::nullopt;
  return r;
}

namespace {

// Calls on_piece(argument) for every top-level argument of `text` in order, each trimmed of
// blanks and of the comments around it, until on_piece returns false.
template <class OnPiece>
void walk_args(std::string_view text, OnPiece&& on_piece) {
  const char* s = text.data();
  const std::size_t n = text.size();
  long depth = 0;
  std::size_t piece = 0;
  std::size_t i = 0;
  bool commented = false;  // the current piece holds a comment
  auto push = [&](std::size_t end) {
    std::string_view p = text.substr(piece, end - piece);
    const bool more = on_piece(commented ? trim_blanks_and_comments(p) : trim_blanks(p));
    commented = false;
    return more;
  };
  while (i < n) {
    char c = s[i];
    if (c == '\'') {
      auto e = skip_string(s, i, n);
      if (!e) break;
      i = *e;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      // Commas and parentheses inside a comment are not the list's.
      auto e = skip_comment(s, i, n);
      if (!e) break;
      commented = true;
      i = *e;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (c == ',' && depth == 0) {
      if (!push(i)) return;
      piece = i + 1;
    }
    ++i;
  }
  push(n);
}

}  // namespace

void split_args_into(std::string_view text, ArgList& out) {
  out.clear();
  walk_args(text, [&out](std::string_view arg) {
    out.push_back(arg);
    return true;
  });
}

std::string_view first_arg(std::string_view text) {
  std::string_view first;
  walk_args(text, [&first](std::string_view arg) {
    first = arg;
    return false;
  });
  return first;
}

std::optional<std::size_t> step_string_end(std::string_view text, std::size_t open) {
  return skip_string(text.data(), open, text.size());
}

std::optional<std::size_t> step_comment_end(std::string_view text, std::size_t open) {
  return skip_comment(text.data(), open, text.size());
}

ArgList split_args(std::string_view text) {
  ArgList l = new_arg_list(12);
  split_args_into(text, l);
  return l;
}

std::vector<StepId> parse_ref_list(std::string_view text) {
  std::vector<StepId> ids;
  ids.reserve(8);
  ArgList items = split_args(text);
  for (std::string_view item : items) {
    StepValue v = parse_value(item);
    if (v.is_ref()) ids.push_back(v.ref());
  }
  return ids;
}

std::vector<StepId> arg_refs(const ArgList& args, std::size_t index, bool expect_list) {
  if (index >= args.size()) return {};
  StepValue v = parse_value(args[index]);
  if (v.is_ref()) {
    if (expect_list) return {};
    return {v.ref()};
  }
  if (v.is_list() && expect_list) return parse_ref_list(v.slice());
  return {};
}

std::optional<std::pair<std::size_t, std::size_t>> arg_span(std::string_view record,
                                                            std::size_t index) {
  std::size_t end = find_record_end(record, 0, record.size()).value_or(record.size());
  auto rec = parse_record_header(record.substr(0, end));
  if (!rec) return std::nullopt;
  ArgList args = split_args(rec->args);
  if (index >= args.size() || args[index].empty()) return std::nullopt;
  std::size_t b = static_cast<std::size_t>(args[index].data() - record.data());
  return std::make_pair(b, b + args[index].size());
}

std::vector<StepId> collect_refs(std::string_view text) {
  std::vector<StepId> ids;
  ids.reserve(4);
  const char* s = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    i = find_any3(s, i, n, '#', '\'', '/');
    if (i >= n) break;
    char c = s[i];
    if (c == '#') {
      std::size_t j = i + 1;
      StepId v = 0;
      while (j < n && is_digit(static_cast<unsigned char>(s[j]))) {
        v = v * 10 + static_cast<StepId>(s[j] - '0');
        ++j;
      }
      if (j > i + 1) ids.push_back(v);
      i = j > i + 1 ? j : i + 1;
    } else if (c == '\'') {
      auto e = skip_string(s, i, n);
      if (!e) break;
      i = *e;
    } else {
      if (i + 1 < n && s[i + 1] == '*') {
        auto e = skip_comment(s, i, n);
        if (!e) break;
        i = *e;
      } else {
        ++i;
      }
    }
  }
  return ids;
}

// ---- Section scanning -----------------------------------------------------------------------

namespace {

std::string char_literal(unsigned char b);

// The openings by which refused_ifc_words tells these reasons from the texts of a section that
// stops early.
constexpr std::string_view kSecondSectionLead = "a second DATA section starts at byte offset ";
constexpr std::string_view kMalformedMarkerLead = "the DATA section marker at byte offset ";
constexpr std::string_view kOutsideRecordsLead = "a record stands outside the DATA section at byte offset ";
// A record's text that does not close as a record: "{kRecordLead}{offset}{kNoCloseLead}...".
constexpr std::string_view kRecordLead = "DATA section record starting at byte offset ";
constexpr std::string_view kNoCloseLead = " does not close as a record";

// True when `reason` tells a record that does not close as a record.
bool tells_unclosed_record(std::string_view reason) {
  if (!reason.starts_with(kRecordLead)) return false;
  std::size_t i = kRecordLead.size();
  while (i < reason.size() && is_digit(static_cast<unsigned char>(reason[i]))) ++i;
  return i > kRecordLead.size() && reason.substr(i).starts_with(kNoCloseLead);
}

// Offset just after the ')' that closes the parameter list opened at `open` ('('), strings,
// comments and nested lists stepped over; absent when the list is left open. `stop` (when given)
// takes where the reading stopped then: a bare ';', or the end of the bytes.
std::optional<std::size_t> skip_parameter_list(std::string_view src, std::size_t open,
                                               std::size_t* stop = nullptr) {
  const char* s = src.data();
  const std::size_t n = src.size();
  std::size_t depth = 0;
  std::size_t i = open;
  while (i < n) {
    const char c = s[i];
    if (c == '\'') {
      auto e = skip_string(s, i, n);
      if (!e) break;
      i = *e;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      auto e = skip_comment(s, i, n);
      if (!e) break;
      i = *e;
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i + 1;
    } else if (c == ';') {
      if (stop) *stop = i;
      return std::nullopt;  // a list never holds a bare ';'
    }
    ++i;
  }
  if (stop) *stop = n;
  return std::nullopt;
}

// Reads the DATA marker whose keyword starts at `pos`: the offset just after its ';', or why it
// is none (`fault`, when given; its `keyword` is left to the caller).
std::optional<std::size_t> read_data_marker(std::string_view src, std::size_t pos, MalformedDataMarker* fault) {
  const std::size_t n = src.size();
  std::size_t p = skip_blanks_and_comments(src, pos + 4, n);
  if (p < n && src[p] == '(') {
    std::size_t stop = n;
    const std::optional<std::size_t> e = skip_parameter_list(src, p, &stop);
    if (!e) {
      if (fault) *fault = MalformedDataMarker{pos, MalformedDataMarker::Fault::ListNotClosed, p, stop};
      return std::nullopt;
    }
    p = skip_blanks_and_comments(src, *e, n);
  }
  if (p < n && src[p] == ';') return p + 1;
  if (fault) *fault = MalformedDataMarker{pos, MalformedDataMarker::Fault::NoSemicolon, p, p};
  return std::nullopt;
}

}  // namespace

namespace {

// Walks the bytes outside strings and comments and calls `at(i, prev)` where the letter `lead`
// (upper case) starts a word in either case (`prev`: the byte before it, a blank at the start and
// after a comment); the first value it gives ends the walk. Nothing when no call gives one, or a
// string or comment is not closed.
template <class T, class At>
std::optional<T> find_outside_strings(std::string_view src, unsigned char lead, At&& at) {
  const char* s = src.data();
  const std::size_t n = src.size();
  unsigned char prev = ' ';  // "none" counts as a non-identifier byte
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\'') {
      auto e = skip_string(s, i, n);
      if (!e) return std::nullopt;
      i = *e;
      prev = '\'';
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      auto e = skip_comment(s, i, n);
      if (!e) return std::nullopt;
      i = *e;
      prev = ' ';
      continue;
    }
    if ((c & 0xDF) == lead && !is_ident_char(prev)) {
      if (std::optional<T> found = at(i, prev)) return found;
    }
    prev = c;
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> data_marker_end(std::string_view src, std::size_t pos) {
  const std::size_t n = src.size();
  if (pos > n || n - pos < 4 || !ascii_iequals(src.substr(pos, 4), "DATA")) return std::nullopt;
  return read_data_marker(src, pos, nullptr);
}

namespace {

// True when the exchange structure ends before `pos`: an END-ISO-10303-21 (any case, outside
// strings and comments, with or without its ';') stands there. What follows that end is no part
// of the model, a DATA section written after it included.
bool ended_before(std::string_view src, std::size_t pos);

}  // namespace

std::optional<MalformedDataMarker> find_malformed_data_marker(std::string_view src) {
  const std::size_t n = src.size();
  std::optional<MalformedDataMarker> found = find_outside_strings<MalformedDataMarker>(
      src, 'D', [&](std::size_t i, unsigned char prev) -> std::optional<MalformedDataMarker> {
        // An enumeration value .DATA. is no keyword.
        if (prev == '.' || n - i < 4 || !ascii_iequals(src.substr(i, 4), "DATA") ||
            (n - i > 4 && is_ident_char(static_cast<unsigned char>(src[i + 4])))) {
          return std::nullopt;
        }
        MalformedDataMarker fault;
        if (!read_data_marker(src, i, &fault)) return fault;
        return std::nullopt;
      });
  if (found && ended_before(src, found->keyword)) return std::nullopt;
  return found;
}

std::string malformed_data_marker_message(std::string_view src, const MalformedDataMarker& m) {
  std::string what;
  if (m.fault == MalformedDataMarker::Fault::ListNotClosed) {
    what = m.stop < src.size()
               ? fmt::format("the list that opens at byte offset {} is not closed before the `;` at byte offset {}",
                             m.at, m.stop)
               : fmt::format("the list that opens at byte offset {} is not closed before the end of the model's "
                             "bytes (offset {})",
                             m.at, src.size());
  } else if (m.at < src.size()) {
    const auto b = static_cast<unsigned char>(src[m.at]);
    what = fmt::format("found {} (0x{:02X}) at byte offset {} where the `;` that ends it was expected",
                       char_literal(b), static_cast<unsigned>(b), m.at);
  } else {
    what = fmt::format("the model's bytes end (offset {}) where the `;` that ends it was expected", src.size());
  }
  return fmt::format(
      "{}{} is malformed: {}. Without a well-formed marker (`DATA;` or `DATA(...);`) the "
      "DATA section cannot be located, and its records are not read.",
      kMalformedMarkerLead, m.keyword, what);
}

std::optional<std::size_t> next_data_section(std::string_view src, std::size_t endsec) {
  const std::size_t n = src.size();
  if (endsec > n || n - endsec < 6 || !ascii_iequals(src.substr(endsec, 6), "ENDSEC")) return std::nullopt;
  std::size_t p = skip_blanks_and_comments(src, endsec + 6, n);
  if (p >= n || src[p] != ';') return std::nullopt;
  p = skip_blanks_and_comments(src, p + 1, n);
  if (n - p < 4 || !ascii_iequals(src.substr(p, 4), "DATA")) return std::nullopt;
  if (n - p > 4 && is_ident_char(static_cast<unsigned char>(src[p + 4]))) return std::nullopt;
  return p;
}

std::string_view refused_ifc_words(std::string_view reason) {
  if (reason.starts_with(kSecondSectionLead)) return "an IFC in several DATA sections";
  if (reason.starts_with(kMalformedMarkerLead) || reason.starts_with(kOutsideRecordsLead) ||
      tells_unclosed_record(reason))
    return "a malformed IFC";
  return "a truncated IFC";
}

std::string refusing_ifc_message(std::string_view path, std::string_view reason) {
  return fmt::format("brenlow: refusing {} ({}): {}", refused_ifc_words(reason), path, reason);
}

std::string second_data_section_message(std::size_t offset) {
  return fmt::format(
      "{}{}: a model written in several DATA sections is "
      "not read (only one DATA section is), and reading the first alone would leave out every "
      "record of the others.",
      kSecondSectionLead, offset);
}

std::string records_outside_section_message(std::size_t count, std::size_t first) {
  return fmt::format(
      "{}{} ({} {} outside it in all): the records of a model are read only between its DATA "
      "section's marker and the `ENDSEC` that closes the section, and a model read without them would "
      "leave them out of every result and every edit.",
      kOutsideRecordsLead, first, count, count == 1 ? "record" : "records");
}

std::optional<DataMarker> first_data_marker(std::string_view src) {
  std::optional<DataMarker> found =
      find_outside_strings<DataMarker>(src, 'D', [&](std::size_t i, unsigned char) -> std::optional<DataMarker> {
        if (std::optional<std::size_t> e = data_marker_end(src, i)) return DataMarker{i, *e};
        return std::nullopt;
      });
  // A marker after the end of the exchange structure opens no section of the model.
  if (found && ended_before(src, found->keyword)) return std::nullopt;
  return found;
}

std::optional<std::size_t> find_data_marker(std::string_view src) {
  if (std::optional<DataMarker> m = first_data_marker(src)) return m->end;
  return std::nullopt;
}

namespace {

// Where the section keyword `word` (any case, a whole word outside strings and comments) starts
// at or after `from`; `closed` asks for a ';' after it, past blanks and comments.
std::optional<std::size_t> find_section_keyword(std::string_view src, std::size_t from, std::string_view word,
                                                bool closed) {
  const std::size_t n = src.size();
  const auto lead = static_cast<unsigned char>(word[0]);
  return find_outside_strings<std::size_t>(
      src.substr(from), lead, [&](std::size_t i, unsigned char) -> std::optional<std::size_t> {
        const std::size_t p = from + i;
        const std::size_t e = p + word.size();
        if (n - p < word.size() || !ascii_iequals(src.substr(p, word.size()), word) ||
            (e < n && is_ident_char(static_cast<unsigned char>(src[e])))) {
          return std::nullopt;
        }
        if (closed) {
          const std::size_t q = skip_blanks_and_comments(src, e, n);
          if (q >= n || src[q] != ';') return std::nullopt;
        }
        return p;
      });
}

// Where the end marker END-ISO-10303-21 (any case, a whole word outside strings and comments)
// stands at or after `from`, whether or not its ';' follows: a file whose marker lacks its ';'
// ends there all the same.
std::optional<std::size_t> find_end_marker(std::string_view src, std::size_t from) {
  return find_section_keyword(src, from, "END-ISO-10303-21", false);
}

bool ended_before(std::string_view src, std::size_t pos) { return find_end_marker(src.substr(0, pos), 0).has_value(); }

}  // namespace

std::size_t exchange_end(std::string_view src, std::size_t from) {
  const std::size_t n = src.size();
  if (from >= n) return n;
  const std::optional<std::size_t> at = find_end_marker(src, from);
  if (!at) return n;
  std::size_t p = *at + 16;
  if (const std::size_t semi = skip_blanks_and_comments(src, p, n); semi < n && src[semi] == ';') p = semi + 1;
  // Blank lines after the end stay as written, so that an edit of a clean file changes no byte
  // outside its records.
  if (src.find_first_not_of(" \t\r\n", p) == std::string_view::npos) return n;
  if (p < n && src[p] == '\r') ++p;
  if (p < n && src[p] == '\n') ++p;
  return p;
}

std::string_view end_line_break(std::string_view src, std::size_t end) {
  if (end == 0 || end >= src.size() || src[end - 1] == '\n') return {};
  const std::size_t q = src.find('\n', end);
  if (q == std::string_view::npos) return {};
  return q > end && src[q - 1] == '\r' ? src.substr(q - 1, 2) : src.substr(q, 1);
}

std::optional<EnclosingHeader> header_around(std::string_view src, std::size_t keyword) {
  const std::optional<std::size_t> header = find_section_keyword(src.substr(0, keyword), 0, "HEADER", true);
  if (!header) return std::nullopt;
  const std::optional<std::size_t> endsec = find_section_keyword(src, *header + 6, "ENDSEC", false);
  if (!endsec || *endsec < keyword) return std::nullopt;
  return EnclosingHeader{*header, *endsec};
}

std::string misplaced_data_marker_message(std::size_t keyword, const EnclosingHeader& header) {
  return fmt::format(
      "{}{} is misplaced: it stands inside the HEADER section, which opens at byte offset {} and is "
      "closed by the `ENDSEC` at byte offset {}. The DATA section opens after the HEADER section "
      "closes; with its marker inside the HEADER it cannot be located, and its records are not read.",
      kMalformedMarkerLead, keyword, header.header, header.endsec);
}

std::size_t find_endsec(std::string_view src, std::size_t start) {
  const char* s = src.data();
  const std::size_t n = src.size();
  std::size_t i = start;
  while (i < n) {
    i = find_any3(s, i, n, '\'', '/', 'E');
    if (i >= n) break;
    char c = s[i];
    if (c == '\'') {
      auto e = skip_string(s, i, n);
      if (!e) return n;
      i = *e;
    } else if (c == '/') {
      if (i + 1 < n && s[i + 1] == '*') {
        auto e = skip_comment(s, i, n);
        if (!e) return n;
        i = *e;
      } else {
        ++i;
      }
    } else {
      if (n - i >= 6 && std::memcmp(s + i, "ENDSEC", 6) == 0) return i;
      ++i;
    }
  }
  return n;
}

std::optional<std::size_t> find_record_end(std::string_view src, std::size_t start,
                                           std::size_t limit) {
  const char* s = src.data();
  const std::size_t to = std::min(limit, src.size());
  std::size_t i = start;
  while (i < to) {
    i = find_any3(s, i, to, ';', '\'', '/');
    if (i >= to) return std::nullopt;
    char c = s[i];
    if (c == ';') return i;
    if (c == '\'') {
      auto e = skip_string(s, i, to);
      if (!e) return std::nullopt;
      i = *e;
    } else if (i + 1 < to && s[i + 1] == '*') {
      auto e = skip_comment(s, i, to);
      if (!e) return std::nullopt;
      i = *e;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> find_record_end_in_section(std::string_view src, std::size_t start) {
  return record_end_in_section<Sse2Finder>(src, start);
}

std::size_t skip_blanks_and_comments_from(std::string_view src, std::size_t pos, std::size_t limit) {
  const char* s = src.data();
  limit = std::min(limit, src.size());
  if (pos >= limit) return pos;
  while (true) {
    while (pos < limit && is_blank(static_cast<unsigned char>(s[pos]))) ++pos;
    if (limit - pos < 2 || s[pos] != '/' || s[pos + 1] != '*') return pos;
    auto e = skip_comment(s, pos, limit);
    if (!e) return limit;
    pos = *e;
  }
}

DataSection locate_data_section(std::string_view src) {
  DataSection section;
  if (std::optional<DataMarker> m = first_data_marker(src)) {
    section.offset = m->end;
    section.keyword = m->keyword;
    if (std::optional<EnclosingHeader> header = header_around(src, m->keyword)) {
      section.marker = DataSection::Marker::InHeader;
      section.header = *header;
    } else {
      section.marker = DataSection::Marker::Found;
    }
  } else if (std::optional<MalformedDataMarker> malformed = find_malformed_data_marker(src)) {
    section.marker = DataSection::Marker::Malformed;
    section.malformed = *malformed;
  }
  return section;
}

// ---- Text between a '#' and its ';' that is no record ----------------------------------------

std::optional<std::size_t> equals_in_args_slow(std::string_view args) {
  const char* s = args.data();
  const std::size_t n = args.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == '\'') {
      const std::optional<std::size_t> e = skip_string(s, i, n);
      if (!e) return std::nullopt;
      i = *e;
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const std::optional<std::size_t> e = skip_comment(s, i, n);
      if (!e) return std::nullopt;
      i = *e;
    } else if (c == '=') {
      return i;
    } else {
      ++i;
    }
  }
  return std::nullopt;
}

MalformedRecord equals_fault(std::string_view args, std::size_t at) {
  const char* s = args.data();
  std::size_t i = 0;
  bool token_start = true;  // after '(' or ',' and blanks: where an enumeration may open
  while (i < at) {
    const char c = s[i];
    if (c == '\'') {
      const std::optional<std::size_t> e = skip_string(s, i, at);
      if (!e) break;
      i = *e;
      token_start = false;
    } else if (c == '/' && i + 1 < at && s[i + 1] == '*') {
      const std::optional<std::size_t> e = skip_comment(s, i, at);
      if (!e) break;
      i = *e;
    } else if (c == '"') {
      std::size_t e = i + 1;
      while (e < at && s[e] != '"') ++e;
      if (e == at) return MalformedRecord::EqualsInBinary;
      i = e + 1;
      token_start = false;
    } else if (c == '.' && token_start) {
      std::size_t e = i + 1;
      while (e < at && kIdentChar[static_cast<unsigned char>(s[e])]) ++e;
      if (e == at && e > i + 1) return MalformedRecord::EqualsInEnum;
      i = e < at && s[e] == '.' ? e + 1 : e;
      token_start = false;
    } else {
      if (c == '(' || c == ',') {
        token_start = true;
      } else if (!is_blank(static_cast<unsigned char>(c))) {
        token_start = false;
      }
      ++i;
    }
  }
  return MalformedRecord::HeadInArgs;
}

DataWalkEnd malformed_record_end(std::string_view src, std::size_t at, MalformedRecord fault, std::size_t where) {
  if (find_endsec(src, at) >= src.size()) return DataWalkEnd{DataWalkEnd::Kind::MissingEndsec, src.size(), 0, 0};
  return DataWalkEnd{DataWalkEnd::Kind::Malformed, at, static_cast<unsigned char>(fault), where};
}

namespace {

// The fault of the '=' at `eq` within `args`, which begin at `from` in a record's text: where it
// breaks an enumeration or a binary, its offset in that text goes to `equals_at`.
MalformedRecord fault_of_equals(std::string_view args, std::size_t eq, std::size_t from, std::size_t* equals_at) {
  const MalformedRecord fault = equals_fault(args, eq);
  if (fault != MalformedRecord::HeadInArgs && equals_at) *equals_at = from + eq;
  return fault;
}

}  // namespace

std::optional<MalformedRecord> unparsed_record_fault(std::string_view text, std::size_t* equals_at) {
  const std::size_t n = text.size();
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
  if (n < 2 || s[0] != '#' || !is_digit(s[1])) return MalformedRecord::NoHead;
  std::size_t i = 1;
  while (i < n && is_digit(s[i])) ++i;
  i = skip_blanks_and_comments(text, i, n);
  if (i >= n || s[i] != '=') return MalformedRecord::NoHead;
  i = skip_blanks_and_comments(text, i + 1, n);
  if (i >= n) return MalformedRecord::NoHead;
  if (s[i] != '(') {
    // A simple record whose arguments do not close as they must.
    if (!kIdentChar[s[i]] || is_digit(s[i])) return MalformedRecord::NoHead;
    while (i < n && kIdentChar[s[i]]) ++i;
    i = skip_blanks_and_comments(text, i, n);
    if (i >= n || s[i] != '(') return MalformedRecord::NoHead;
    const std::optional<std::size_t> eq = equals_in_args(text.substr(i + 1));
    return eq ? fault_of_equals(text.substr(i + 1), *eq, i + 1, equals_at) : MalformedRecord::BadTail;
  }
  // A complex instance: ( KEYWORD(...) KEYWORD(...) ... ), then nothing but blanks and comments.
  i = skip_blanks_and_comments(text, i + 1, n);
  std::size_t parts = 0;
  while (i < n && s[i] != ')') {
    if (!kIdentChar[s[i]] || is_digit(s[i])) return MalformedRecord::BadTail;
    while (i < n && kIdentChar[s[i]]) ++i;
    i = skip_blanks_and_comments(text, i, n);
    if (i >= n || s[i] != '(') return MalformedRecord::BadTail;
    const std::optional<std::size_t> e = skip_parameter_list(text, i);
    if (!e) return MalformedRecord::BadTail;
    const std::string_view args = text.substr(i + 1, *e - i - 2);
    if (const std::optional<std::size_t> eq = equals_in_args(args)) return fault_of_equals(args, *eq, i + 1, equals_at);
    i = skip_blanks_and_comments(text, *e, n);
    ++parts;
  }
  if (i >= n || parts == 0) return MalformedRecord::BadTail;
  if (skip_blanks_and_comments(text, i + 1, n) != n) return MalformedRecord::BadTail;
  return std::nullopt;
}

std::optional<StepId> complex_instance_id(std::string_view src, std::size_t start) {
  std::size_t i = start + 1;
  if (i >= src.size() || !is_digit(static_cast<unsigned char>(src[i]))) return std::nullopt;
  StepId id = 0;
  for (; i < src.size() && is_digit(static_cast<unsigned char>(src[i])); ++i)
    id = id * 10 + static_cast<StepId>(src[i] - '0');  // modulo 2^64, as the record head reads it
  return id;
}

std::string duplicate_ids_warning(const std::vector<StepId>& repeats) {
  return fmt::format(
      "[brenlow] WARNING: duplicate STEP ids in the DATA section (first {}: [{}]). The LAST "
      "record wins for each id; the earlier one(s) are not readable. Duplicate ids are illegal "
      "per ISO-10303-21.",
      repeats.size(), fmt::join(repeats, ", "));
}

std::string missing_data_marker_message() {
  return "no `DATA;` section marker found — scanning from byte 0. If this is an IFC file it is "
         "malformed or truncated in its header; entity coverage is not trustworthy.";
}

namespace {

// The records outside the DATA section: how many, and where the first one starts.
struct OutsideRecords {
  std::size_t count = 0;
  std::size_t first = 0;
};

// Counts into `out` the records that start in src[from, to): a '#', digits and an '=' (blanks and
// comments between them), outside strings and comments.
void count_records_in(std::string_view src, std::size_t from, std::size_t to, OutsideRecords& out) {
  const char* s = src.data();
  to = std::min(to, src.size());
  std::size_t i = from;
  while (i < to) {
    i = find_any3(s, i, to, '#', '\'', '/');
    if (i >= to) return;
    if (s[i] == '\'' || (s[i] == '/' && i + 1 < to && s[i + 1] == '*')) {
      const std::optional<std::size_t> e = s[i] == '\'' ? skip_string(s, i, to) : skip_comment(s, i, to);
      if (!e) return;
      i = *e;
      continue;
    }
    std::size_t j = i + 1;
    if (s[i] == '#') {
      while (j < to && is_digit(static_cast<unsigned char>(s[j]))) ++j;
      if (j > i + 1) {
        const std::size_t k = skip_blanks_and_comments(src, j, to);
        if (k < to && s[k] == '=' && out.count++ == 0) out.first = i;
      }
    }
    i = j;
  }
}

}  // namespace

std::optional<std::string> data_section_problem(std::string_view src, const DataSection& section,
                                                const DataWalkEnd& end) {
  // Whatever a walk from byte 0 then met (the first byte of the file, mostly) follows from the
  // marker that could not be read or is not there.
  if (section.marker == DataSection::Marker::Malformed) return malformed_data_marker_message(src, section.malformed);
  if (section.marker == DataSection::Marker::Missing) return missing_data_marker_message();
  if (end.kind == DataWalkEnd::Kind::Complete) {
    // Records before the marker, or after the section up to the end of the exchange structure,
    // are read by no reader.
    OutsideRecords outside;
    count_records_in(src, 0, section.keyword, outside);
    const std::size_t after = std::max(end.offset, section.offset);
    count_records_in(src, after, find_end_marker(src, after).value_or(src.size()), outside);
    if (outside.count != 0) return records_outside_section_message(outside.count, outside.first);
    return std::nullopt;
  }
  // A walk from a marker inside the HEADER meets the HEADER's entries or its ENDSEC.
  if (section.marker == DataSection::Marker::InHeader)
    return misplaced_data_marker_message(section.keyword, section.header);
  // A marker written before the HEADER: the walk meets the HEADER keyword.
  if (end.kind == DataWalkEnd::Kind::StreamStopped && src.size() - end.offset >= 6 &&
      ascii_iequals(src.substr(end.offset, 6), "HEADER") &&
      (src.size() - end.offset == 6 || !kIdentChar[static_cast<unsigned char>(src[end.offset + 6])]))
    return fmt::format(
        "{}{} is misplaced: it stands before the HEADER section, which opens at byte offset {}. The "
        "DATA section opens after the HEADER section closes; with its marker before the HEADER its "
        "records are not read.",
        kMalformedMarkerLead, section.keyword, end.offset);
  return data_walk_end_message(end);
}

std::string missing_endsec_message(std::size_t size) {
  return fmt::format(
      "DATA section reaches the end of the model's bytes (offset {}) without `ENDSEC` — the model "
      "is truncated and records may be missing (a file cut short, or an unclosed `/*` comment "
      "hiding the records after it, is the usual cause).",
      size);
}

namespace {

// The byte as a quoted character literal: the character whose code is the byte's value, with
// escapes for the quote, the backslash, NUL and the control characters.
std::string char_literal(unsigned char b) {
  std::string out = "'";
  if (b == '\'') {
    out += "\\'";
  } else if (b == '\\') {
    out += "\\\\";
  } else if (b == 0) {
    out += "\\0";
  } else if (b < 0x20 || (b >= 0x7F && b <= 0xA0) || b == 0xAD) {
    out += fmt::format("\\u{{{:x}}}", b);
  } else {
    append_utf8(out, b);
  }
  out += '\'';
  return out;
}

}  // namespace

std::string data_walk_end_message(const DataWalkEnd& end) {
  switch (end.kind) {
    case DataWalkEnd::Kind::Complete:
      return {};
    case DataWalkEnd::Kind::Unterminated:
      return fmt::format(
          "DATA section record starting at byte offset {} has no terminating `;` before the end "
          "of the section — the model is truncated at that record.",
          end.offset);
    case DataWalkEnd::Kind::StreamStopped:
      return fmt::format(
          "DATA section record stream stopped at byte offset {}: found {} (0x{:02X}) where a "
          "record (`#`) or `ENDSEC` was expected. Every entity after this offset was NOT parsed — "
          "the model is truncated (a doubled `;;` or a stray byte written mid-stream is the usual "
          "cause).",
          end.offset, char_literal(end.byte), static_cast<unsigned>(end.byte));
    case DataWalkEnd::Kind::RecordTooLong:
      return fmt::format(
          "DATA section record starting at byte offset {} is {} bytes long; a record of 4 GiB or "
          "more cannot be indexed — every entity from this offset on was NOT parsed.",
          end.offset, end.length);
    case DataWalkEnd::Kind::MissingEndsec:
      return missing_endsec_message(end.offset);
    case DataWalkEnd::Kind::SecondSection:
      return second_data_section_message(end.offset);
    case DataWalkEnd::Kind::Malformed:
      switch (static_cast<MalformedRecord>(end.byte)) {
        case MalformedRecord::NoHead:
          return fmt::format(
              "DATA section text starting at byte offset {} is not a record: a `#` there must begin "
              "`#id=KEYWORD(...);`. Every entity from this offset on was NOT parsed — the model is "
              "truncated (a stray `#` or `#id` written between two records is the usual cause).",
              end.offset);
        case MalformedRecord::HeadInArgs:
          if (end.length != 0)
            return fmt::format(
                "DATA section record starting at byte offset {} runs into the next record (`=` at "
                "byte offset {}): the `;` that ends it is missing. Every entity from this offset on "
                "was NOT parsed — the model is truncated.",
                end.offset, end.length);
          return fmt::format(
              "DATA section record starting at byte offset {} runs into the next record: the `;` "
              "that ends it is missing. Every entity from this offset on was NOT parsed — the model "
              "is truncated.",
              end.offset);
        case MalformedRecord::EqualsInEnum:
        case MalformedRecord::EqualsInBinary: {
          const bool is_enum = static_cast<MalformedRecord>(end.byte) == MalformedRecord::EqualsInEnum;
          return fmt::format(
              "DATA section record starting at byte offset {} holds an `=` inside {} (`=` at byte offset "
              "{}), {}. Every entity from this offset on was NOT parsed — the model is truncated.",
              end.offset, is_enum ? "an enumeration" : "a binary", end.length,
              is_enum ? "which an enumeration (`.NAME.`) never holds" : "which a binary (`\"0A1F\"`) never holds");
        }
        case MalformedRecord::TextAfterList:
          return fmt::format(
              "{}{}{}: found {} (0x{:02X}) at byte offset {} after the `)` that closes its list, where only "
              "blanks and comments may stand before its `;`. Every entity from this offset on was NOT parsed — "
              "the model is malformed.",
              kRecordLead, end.offset, kNoCloseLead, char_literal(end.found), static_cast<unsigned>(end.found),
              end.length);
        case MalformedRecord::ListOpen:
          return fmt::format(
              "{}{}{}: the list that opens at byte offset {} is not closed before the `;` at byte offset {}, and "
              "a `;` inside a list ends no record. Every entity from this offset on was NOT parsed — the model is "
              "malformed.",
              kRecordLead, end.offset, kNoCloseLead, end.list, end.length);
        case MalformedRecord::StrayQuote:
          if (end.found == ')')
            return fmt::format(
                "{}{}{}: a quote at byte offset {} follows the `)` that closes a list, where only a `,` or a `)` "
                "may follow. Every entity from this offset on was NOT parsed — the model is malformed.",
                kRecordLead, end.offset, kNoCloseLead, end.length);
          if (end.found == '\'')
            return fmt::format(
                "{}{}{}: a quote at byte offset {} follows the string that opens at byte offset {}, where no "
                "parameter begins: a string begins only after a `(` or a `,`. Every entity from this offset on was "
                "NOT parsed — the model is malformed.",
                kRecordLead, end.offset, kNoCloseLead, end.length, end.token);
          return fmt::format(
              "{}{}{}: a quote at byte offset {} follows {} (0x{:02X}) at byte offset {}, where no parameter begins: "
              "a string begins only after a `(` or a `,`. Every entity from this offset on was NOT parsed — the "
              "model is malformed.",
              kRecordLead, end.offset, kNoCloseLead, end.length, char_literal(end.found),
              static_cast<unsigned>(end.found), end.token);
        case MalformedRecord::TextAfterString:
          return fmt::format(
              "{}{}{}: the string that opens at byte offset {} runs on over the `;` at byte offset {} and is followed "
              "by {} (0x{:02X}) at byte offset {}, where only a `,` or a `)` may follow it (a doubled quote or a "
              "`\\S\\` escape may have left it open). Every entity from this offset on was NOT parsed — the model "
              "is malformed.",
              kRecordLead, end.offset, kNoCloseLead, end.token, end.list, char_literal(end.found),
              static_cast<unsigned>(end.found), end.length);
        case MalformedRecord::BadTail:
          break;
      }
      return fmt::format(
          "{}{}{} (`#id=KEYWORD(...);`) or a complex instance (`#id=(A(...)B(...));`) does. Every entity "
          "from this offset on was NOT parsed — the model is malformed.",
          kRecordLead, end.offset, kNoCloseLead);
  }
  return {};
}

}  // namespace brenlow
