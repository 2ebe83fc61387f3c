// Refusal: an argument an operation will not take, answered as a value.
//
// An engine owns each of its preconditions and the text that names it, once.
// A check that fails answers a Refusal (alone, as std::optional<Refusal>, or
// as the error side of a Result) instead of throwing; the binding raises it
// as the interpreter would raise a bad argument of that kind:
//
//   Kind::Value     ValueError(text)      a value outside what the call takes
//   Kind::Overflow  OverflowError(text)   a number past what the call can hold
//   Kind::Index     IndexError(text)      an index past what the structure has
//
// Example, in an engine:
//
//   static std::optional<Refusal> refuse_capacity(uint64_t c) {
//     if (!valid_capacity(c)) return Refusal::value("capacity must be pow2 >= 2");
//     return std::nullopt;
//   }
//
// and in its binding function (binding/errors.h):
//
//   raise_refusal(SpscRing::refuse_capacity(capacity));   // no-op when none
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace qz {

struct Refusal {
  enum class Kind : uint8_t { Value, Overflow, Index };

  Kind kind = Kind::Value;
  std::string text;

  static Refusal value(std::string text) { return {Kind::Value, std::move(text)}; }
  // "a value here is at most {most} bytes, got {got}": a value too long for
  // the place that holds it.
  static Refusal too_long(uint64_t most, uint64_t got) {
    return value("a value here is at most " + std::to_string(most) + " bytes, got " + std::to_string(got));
  }
  static Refusal overflow(std::string text) { return {Kind::Overflow, std::move(text)}; }
  static Refusal index(std::string text) { return {Kind::Index, std::move(text)}; }

  bool operator==(const Refusal&) const = default;
};

}  // namespace qz
