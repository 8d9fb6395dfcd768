/*
 * Carries a call's outcome as one object that is either the value or the error. A function returns
 * a bare value or an unexpected wrapping the error, and the converting constructors turn either
 * into an expected; the caller tests it, then reads * or error(). The general form keeps a variant
 * whose index 0 is the value and 1 the error, so reading the wrong side throws bad_variant_access.
 * The void form has no value to store: it keeps a flag beside an error object, and its accessors
 * check nothing.
 */
#pragma once
// A minimal std::expected for toolchains whose standard library does not offer it to the
// compiler in use (clang with libstdc++ 12, which the fuzzing build uses). The regular gcc build
// always takes the standard one; this covers only what the code base uses.
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // The constraint keeps this forwarding constructor from winning over the copy constructor when a
  // non-const unexpected is copied.
  template <class Err = E>
    requires(!is_same_v<remove_cvref_t<Err>, unexpected> && is_constructible_v<E, Err>)
  constexpr explicit unexpected(Err&& e) : e_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }
  friend constexpr bool operator==(const unexpected& a, const unexpected& b) { return a.e_ == b.e_; }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit constructor stops a bare {} argument from converting to the tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() : v_(in_place_index<0>) {}
  // Implicit, so that a function can return a bare T. The constraint leaves copies of an expected
  // and the in_place tag to their own constructors.
  template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> &&
             !is_same_v<remove_cvref_t<U>, in_place_t> && is_constructible_v<T, U>)
  constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
  // The alternative is chosen by index, not by type, so T and E may be the same, as in
  // expected<string, string>.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
  template <class... A>
  constexpr explicit expected(in_place_t, A&&... a) : v_(in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : v_(in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  constexpr T& value() & { return std::get<0>(v_); }
  constexpr const T& value() const& { return std::get<0>(v_); }
  constexpr T&& value() && { return std::get<0>(std::move(v_)); }
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    // *this is an lvalue even in this overload, so **this gives a T& and the move is needed to
    // avoid a copy.
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }
  template <class... A>
  constexpr T& emplace(A&&... a) {
    // Destroys what was held, value or error, so earlier references into it no longer hold.
    return v_.template emplace<0>(std::forward<A>(a)...);
  }

  template <class U>
  friend constexpr bool operator==(const expected& x, const U& v)
    requires(!is_same_v<U, expected>)
  {
    // has_value() comes first because *x throws on an error; an error thus equals no value.
    return x.has_value() && *x == v;
  }
  template <class G>
  friend constexpr bool operator==(const expected& x, const unexpected<G>& u) {
    return !x.has_value() && x.error() == u.error();
  }

 private:
  variant<T, E> v_;
};

// A variant cannot hold void, hence this separate form. It starts out as success, so "return {};"
// reports success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() = default;
  template <class G>
  constexpr expected(const unexpected<G>& u) : err_(true), e_(u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : err_(true), e_(std::move(u).error()) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a) : err_(true), e_(std::forward<A>(a)...) {}
  constexpr explicit expected(in_place_t) {}

  constexpr bool has_value() const noexcept { return !err_; }
  constexpr explicit operator bool() const noexcept { return !err_; }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {}
  constexpr E& error() & { return e_; }
  constexpr const E& error() const& { return e_; }
  constexpr E&& error() && { return std::move(e_); }

 private:
  bool err_ = false;
  // Exists on success too, so a successful expected<void, E> needs an E that can be built from {}.
  E e_{};
};

}  // namespace std
