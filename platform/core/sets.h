// A small set of enumeration members, the counterpart of a Pascal "set of" type.
#pragma once
#include <cstdint>
#include <initializer_list>

namespace vcl {

// Each member is one bit of a 64-bit word, at the position given by its enumerator value, so
// union, difference and intersection are single integer operations.
template <class E, int N = 64>
class Set {
  static_assert(N <= 64, "Set holds at most 64 members");

 public:
  constexpr Set() = default;
  constexpr Set(std::initializer_list<E> items) {
    for (E e : items) bits_ |= bit(e);
  }
  constexpr bool Contains(E e) const { return (bits_ & bit(e)) != 0; }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr Set& Include(E e) { bits_ |= bit(e); return *this; }
  constexpr Set& Exclude(E e) { bits_ &= ~bit(e); return *this; }
  constexpr Set operator+(Set o) const { Set s; s.bits_ = bits_ | o.bits_; return s; }
  constexpr Set operator-(Set o) const { Set s; s.bits_ = bits_ & ~o.bits_; return s; }
  constexpr Set operator*(Set o) const { Set s; s.bits_ = bits_ & o.bits_; return s; }
  constexpr bool operator==(const Set&) const = default;
  constexpr std::uint64_t Bits() const { return bits_; }

 private:
  // Enumerator values must lie in 0 to 63, because shifting a 64-bit value by a negative amount or
  // by 64 or more is undefined. The value 3 gives 0x8.
  static constexpr std::uint64_t bit(E e) { return std::uint64_t{1} << static_cast<int>(e); }
  std::uint64_t bits_ = 0;
};

}  // namespace vcl
