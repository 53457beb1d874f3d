// How an entry point declares its parameters. An entry point is a struct with a parameter
// list and a static call():
//
//   struct CorrelationsDense {
//     static constexpr bind::Param params[] = {
//         {"expression"}, {"tf_indices"}, {"target_indices"},
//         {"rho_threshold", "0.03"}, {"mask_dropouts", "False"}};
//     static bind::Obj call(bind::Array2<float> expression, bind::Array1<std::int64_t> tf,
//                           bind::Array1<std::int64_t> target, double rho, bool mask);
//   };
//
// The names and default texts are the text signature; the C++ parameter types of call()
// choose the converters (module/convert.h); defaults are parsed from their text and
// converted like any passed value. Registration (module/registry.cpp) gives the Python name.
#pragma once
#include <cstddef>

namespace bind {

namespace detail {
// Whether a default's text is one of the literals the binder parses: None, True, False, a
// double-quoted text, an integer, or a decimal float (inf and nan too).
consteval bool is_default_literal(const char* t) {
  auto eq = [](const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
  };
  if (eq(t, "None") || eq(t, "True") || eq(t, "False") || eq(t, "inf") || eq(t, "nan")) return true;
  std::size_t n = 0;
  while (t[n]) ++n;
  if (n >= 2 && t[0] == '"' && t[n - 1] == '"') {
    for (std::size_t i = 1; i + 1 < n; ++i)
      if (t[i] == '"' || t[i] == '\\') return false;
    return true;
  }
  std::size_t i = (t[0] == '-') ? 1 : 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  if (t[i] == '.' && (++i, !digits())) return false;
  if (t[i] == 'e' || t[i] == 'E') {
    ++i;
    if (t[i] == '+' || t[i] == '-') ++i;
    if (!digits()) return false;
  }
  return t[i] == '\0';
}
}  // namespace detail

// One parameter: its name and the Python literal of its default (none: required). A
// default the binder could not parse fails to compile.
struct Param {
  const char* name;
  const char* default_text = nullptr;

  consteval Param(const char* n, const char* d = nullptr) : name(n), default_text(d) {
    if (d != nullptr && !detail::is_default_literal(d)) throw "a default must be a Python literal the binder parses";
  }
};

}  // namespace bind
