#pragma once
// A value or the reason it could not be made: the return type of the pure rules that refuse
// with a code or a message instead of throwing.

#include <utility>
#include <variant>

namespace wm {

template <class T, class E>
class Checked {
  public:
    Checked(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Checked(E error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    const T& value() const& { return std::get<0>(v_); }
    T& value() & { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    const E& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, E> v_;
};

}  // namespace wm
