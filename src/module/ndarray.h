// What the converters and result builders need of NumPy, without its headers: element
// type codes, the test an array argument must pass, and the hand-over of a result buffer.
// The NumPy API itself is imported on first use (module/ndarray.cpp).
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "module/py.h"

namespace bind::detail {

void ensure_numpy();
// Accepts obj when it is an ndarray (subclass too) of exactly `ndim` dimensions whose
// dtype equals or is equivalent to `typenum`; returns null otherwise.
PyObject* match_array(PyObject* obj, int typenum, int ndim);
// Shape, strides and data of an accepted array.
void array_layout(PyObject* arr, const std::byte** data, std::size_t* shape, std::ptrdiff_t* strides);
// "ndarray[float64, ndim=2]": what an array parameter takes, as its errors word it.
std::string array_type_text(int typenum, int ndim);
// The name of one of our element type codes ("float32").
const char* dtype_name(int typenum);
// What an array argument holds, for the error that refuses it: its dtype by name, or by
// its byte-order code (">f4") when not in native order, since the name alone would then
// read like the type it was refused for; and the code of its element type when that is
// one of ours in native order (-1 otherwise). False for an object that is no array.
struct HeldArray {
  std::string dtype;
  int typenum = -1;
  int ndim = 0;
};
bool describe_array(PyObject* obj, HeldArray* out);
// A new array of `data`, whose base object calls drop(owner) when NumPy lets it go; the
// owner is dropped on every failure too.
Obj wrap_buffer(void* data, int typenum, int ndim, const std::size_t* shape, void* owner, void (*drop)(void*));

template <class T>
constexpr int numpy_type();
template <> constexpr int numpy_type<float>() { return 11; }           // NPY_FLOAT
template <> constexpr int numpy_type<double>() { return 12; }          // NPY_DOUBLE
template <> constexpr int numpy_type<std::int8_t>() { return 1; }      // NPY_BYTE
template <> constexpr int numpy_type<std::uint8_t>() { return 2; }     // NPY_UBYTE
template <> constexpr int numpy_type<std::int16_t>() { return 3; }     // NPY_SHORT
template <> constexpr int numpy_type<std::uint16_t>() { return 4; }    // NPY_USHORT
template <> constexpr int numpy_type<std::int32_t>() { return 5; }     // NPY_INT
template <> constexpr int numpy_type<std::uint32_t>() { return 6; }    // NPY_UINT
template <> constexpr int numpy_type<std::int64_t>() { return 7; }     // NPY_LONG (LP64)
template <> constexpr int numpy_type<std::uint64_t>() { return 8; }    // NPY_ULONG (LP64)
template <> constexpr int numpy_type<bool>() { return 0; }             // NPY_BOOL

}  // namespace bind::detail
