// Failures as values across module borders.
//
// The core is built with g++ 12, whose <expected> is used directly. The fuzz
// targets are built with clang 14, which cannot instantiate libstdc++'s
// std::expected (it needs conditionally trivial destructors); for that build a
// small stand-in with the same surface is used. Code names only
// mirl_core::expected / mirl_core::unexpected.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace mirl_core {
using std::expected;
using std::unexpected;
}  // namespace mirl_core

#else
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirl_core {

// Holds the error that an expected is built from; the converting constructors below take it by
// const reference or by rvalue.
template <class E>
class unexpected {
  public:
    template <class Err = E>
    constexpr explicit unexpected(Err&& e) : value_(std::forward<Err>(e)) {}
    constexpr const E& error() const& noexcept { return value_; }
    constexpr E& error() & noexcept { return value_; }
    constexpr E&& error() && noexcept { return std::move(value_); }

  private:
    E value_;
};
// Lets unexpected(e) deduce E, as in unexpected(std::string("...")).
template <class E>
unexpected(E) -> unexpected<E>;

// Alternative 0 of v_ holds the value and alternative 1 the error, so has_value() is just an index
// test.
template <class T, class E>
class expected {
  public:
    using value_type = T;
    using error_type = E;

    // Default construction value-initialises T and is offered only when T is default
    // constructible.
    constexpr expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    // The constraints keep another expected or an unexpected<E> from being taken as a value; those
    // go to the copy constructors and to the error constructors below.
    template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
        (!std::is_same_v<std::remove_cvref_t<U>, expected>)&&(
            !std::is_same_v<std::remove_cvref_t<U>, unexpected<E> >)constexpr expected(U&& v)
        : v_(std::in_place_index<0>, std::forward<U>(v)) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // The checked accessors abort the process on an error instead of throwing.
    constexpr T& value() & { return check(), std::get<0>(v_); }
    constexpr const T& value() const& { return check(), std::get<0>(v_); }
    constexpr T&& value() && { return check(), std::move(std::get<0>(v_)); }
    // The dereference operators do no check of their own, so test has_value() or operator bool
    // first.
    constexpr T& operator*() & { return std::get<0>(v_); }
    constexpr const T& operator*() const& { return std::get<0>(v_); }
    constexpr T&& operator*() && { return std::move(std::get<0>(v_)); }
    constexpr T* operator->() { return &std::get<0>(v_); }
    constexpr const T* operator->() const { return &std::get<0>(v_); }
    constexpr E& error() & { return std::get<1>(v_); }
    constexpr const E& error() const& { return std::get<1>(v_); }
    constexpr E&& error() && { return std::move(std::get<1>(v_)); }
    // Copies the held value, or converts the argument to T when an error is held.
    template <class U>
    constexpr T value_or(U&& u) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(u));
    }

  private:
    constexpr void check() const {
        if (!has_value())
            std::abort();
    }
    std::variant<T, E> v_;
};

// For void, the error is value-initialised even on success, so E must be default constructible
// here.
template <class E>
class expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;
    // A default-built expected<void, E> is a success: ok_ starts true.
    constexpr expected() = default;
    template <class G>
    constexpr expected(const unexpected<G>& u) : e_(u.error()), ok_(false) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : e_(std::move(u).error()), ok_(false) {}
    constexpr bool has_value() const noexcept { return ok_; }
    constexpr explicit operator bool() const noexcept { return ok_; }
    // Aborts on an error, matching the value() checks of the primary template.
    constexpr void value() const {
        if (!ok_)
            std::abort();
    }
    constexpr const E& error() const& { return e_; }
    constexpr E& error() & { return e_; }

  private:
    E e_{};
    bool ok_ = true;
};

}  // namespace mirl_core
#endif
