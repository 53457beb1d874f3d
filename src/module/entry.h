// From a declared entry struct to a CPython fast-call function: argument binding with the
// interpreter's wording, defaults, conversion in declaration order (each failure gains the
// note "while processing '<name>'"), the call, and the one boundary where C++ exceptions
// become Python exceptions.
#pragma once
#include <cstddef>
#include <cxxabi.h>
#include <initializer_list>
#include <iterator>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/types.h"
#include "module/convert.h"
#include "module/params.h"
#include "module/py.h"

namespace bind {

namespace detail {

// Fills slots[0..n) from positional and keyword arguments, then defaults; raises the
// binding TypeErrors. `defaults[i]` is the parsed default of parameter i or null.
void bind_arguments(const char* fn_name, const Param* params, std::size_t n, PyObject* const* defaults,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots);
// Parses default texts once into Python objects (kept for the life of the process).
PyObject* const* parse_defaults(const Param* params, std::size_t n);
// Adds the note "while processing '<name>'" to the pending exception of a failed conversion.
void note_conversion_failure(const char* param_name);
// Sets the Python exception for the C++ exception being handled; call from a catch block.
void translate_current_exception();

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};

}  // namespace detail

// Runs f under the boundary: any exception becomes the matching Python exception and a
// null result. The one exception let through is the forced unwind of a thread that the
// interpreter ends while it finalises (see without_gil).
template <class F>
MORVANE_PASSES_FORCED_UNWIND PyObject* guarded(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    detail::translate_current_exception();
    return nullptr;
  }
}

// Name and doc string of a registered entry, filled in by the registration step.
template <class E>
struct Registered {
  static inline std::string name;
  static inline std::string doc;  // text signature, "--", and the docstring
  static inline PyMethodDef def{};
  static inline PyObject* const* defaults = nullptr;  // parsed at registration
  static inline std::vector<Twin> twins;              // its typed twins, itself included
};

template <class E>
MORVANE_PASSES_FORCED_UNWIND PyObject* vectorcall(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs,
                                                  PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    using Sig = detail::Signature<decltype(&E::call)>;
    constexpr std::size_t n = std::size(E::params);
    static_assert(n == Sig::arity, "parameter list and call() disagree");
    PyObject* slots[n > 0 ? n : 1] = {};
    detail::bind_arguments(Registered<E>::name.c_str(), std::data(E::params), n, Registered<E>::defaults, args, nargs,
                           kwnames, slots);
    typename Sig::Args values;
    // The fold over the comma operator converts strictly left to right.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (
          [&]() MORVANE_PASSES_FORCED_UNWIND {
            using T = std::tuple_element_t<I, typename Sig::Args>;
            try {
              std::get<I>(values) = From<T>::convert(slots[I]);
            } catch (abi::__forced_unwind&) {
              throw;
            } catch (const ArrayMismatch& e) {
              detail::set_array_mismatch(e, Registered<E>::twins, I);
              detail::note_conversion_failure(std::data(E::params)[I].name);
              throw PyErrorSet{};
            } catch (...) {
              detail::translate_current_exception();
              detail::note_conversion_failure(std::data(E::params)[I].name);
              throw PyErrorSet{};
            }
          }(),
          ...);
    }(std::make_index_sequence<n>{});
    Obj result = std::apply([](auto&&... a) { return E::call(std::move(a)...); }, std::move(values));
    return result.release();
  });
}

// The addition rule: appends the name to the module's __all__ (creating the list when
// absent), then sets the attribute.
void add_to_module(PyObject* module, PyObject* name, PyObject* value);

// A member of a typed-twin list registered under the base name alone.
template <class T>
struct Unsuffixed {};

template <class T>
struct TwinType {
  using type = T;
  static constexpr bool suffixed = true;
};
template <class T>
struct TwinType<Unsuffixed<T>> {
  using type = T;
  static constexpr bool suffixed = false;
};

// Adds functions to the module in registration order.
class Registrar {
 public:
  explicit Registrar(PyObject* module) : module_(module) {}

  template <class E>
  void add(const char* name, const char* docstring = "") {
    prepare<E>(name, docstring);
    add_function(&Registered<E>::def);
  }

  // Typed twins of one entry template, in the order of the type list; each name is the
  // base name plus the type's suffix (none for a type given as Unsuffixed<T>), each with
  // its own docstring (none when the list is shorter).
  template <template <class> class E, class... T>
  void add_twins(const char* base, std::initializer_list<const char*> docs = {}) {
    std::size_t i = 0;
    const auto next_doc = [&] {
      const char* d = i < docs.size() ? docs.begin()[i] : "";
      ++i;
      return d;
    };
    (add_twin<E, T>(base, next_doc()), ...);
    // Each twin knows the others, so an array refused by one can name the one that takes it.
    const std::vector<Twin> family{twin_of<E<typename TwinType<T>::type>>()...};
    ((Registered<E<typename TwinType<T>::type>>::twins = family), ...);
  }

 private:
  template <template <class> class E, class Tag>
  void add_twin(const char* base, const char* docstring) {
    using T = typename TwinType<Tag>::type;
    const std::string name = TwinType<Tag>::suffixed ? std::string(base) + std::string(core::type_suffix<T>()) : base;
    add<E<T>>(name.c_str(), docstring);
  }

  template <class E>
  static Twin twin_of() {
    using Args = typename detail::Signature<decltype(&E::call)>::Args;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      return Twin{Registered<E>::name, {NeedOf<std::tuple_element_t<I, Args>>::value...}};
    }(std::make_index_sequence<std::tuple_size_v<Args>>{});
  }

  template <class E>
  static void prepare(const char* name, const char* docstring) {
    if (!Registered<E>::name.empty()) return;
    // A default literal that does not parse fails the import, not the first call.
    Registered<E>::defaults = detail::parse_defaults(std::data(E::params), std::size(E::params));
    Registered<E>::name = name;
    Registered<E>::doc = text_signature(name, std::data(E::params), std::size(E::params)) + docstring;
    PyMethodDef& d = Registered<E>::def;
    d.ml_name = Registered<E>::name.c_str();
    d.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&vectorcall<E>));
    d.ml_flags = METH_FASTCALL | METH_KEYWORDS | METH_STATIC;
    d.ml_doc = Registered<E>::doc.c_str();
  }
  static std::string text_signature(const char* name, const Param* params, std::size_t n);
  void add_function(PyMethodDef* def);

  PyObject* module_;
};

}  // namespace bind
