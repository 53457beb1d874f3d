// The element types the Python side may pass, as one list. Typed twins of a function are
// generated from this list (or a sub-list of it); the suffix is the twin's name ending.
#pragma once
#include <cstdint>
#include <string_view>

namespace core {

template <class... T>
struct TypeList {};

template <class T>
struct TypeTag { using type = T; };

template <class T>
constexpr std::string_view type_suffix();
template <> constexpr std::string_view type_suffix<float>() { return "_f32"; }
template <> constexpr std::string_view type_suffix<double>() { return "_f64"; }
template <> constexpr std::string_view type_suffix<std::int16_t>() { return "_i16"; }
template <> constexpr std::string_view type_suffix<std::int32_t>() { return "_i32"; }
template <> constexpr std::string_view type_suffix<std::int64_t>() { return "_i64"; }
template <> constexpr std::string_view type_suffix<std::uint32_t>() { return "_u32"; }
template <> constexpr std::string_view type_suffix<std::uint64_t>() { return "_u64"; }

}  // namespace core
