// The registry of read borrows, keyed by the object that owns the memory (the end of the
// array's base chain). Every borrow is shared and read-only, so taking one never fails;
// the registry lets a later exclusive borrow see them. Touched only with the interpreter
// lock held.
#include <unordered_map>

#include "module/args.h"
#include "module/numpy_api.h"

namespace bind {

namespace {
std::unordered_map<void*, std::size_t>& borrow_registry() {
  static auto* m = new std::unordered_map<void*, std::size_t>();
  return *m;
}

void* borrow_key(PyObject* array) {
  PyObject* cur = array;
  while (PyArray_Check(cur)) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(cur));
    if (base == nullptr) break;
    cur = base;
  }
  return cur;
}
}  // namespace

Borrow::Borrow(PyObject* array) : key_(borrow_key(array)) { ++borrow_registry()[key_]; }

Borrow& Borrow::operator=(Borrow&& o) noexcept {
  if (this != &o) {
    this->~Borrow();
    key_ = std::exchange(o.key_, nullptr);
  }
  return *this;
}

Borrow::~Borrow() {
  if (key_ == nullptr) return;
  auto& reg = borrow_registry();
  auto it = reg.find(key_);
  if (it != reg.end() && --it->second == 0) reg.erase(it);
  key_ = nullptr;
}

std::size_t active_borrows() {
  std::size_t n = 0;
  for (const auto& kv : borrow_registry()) n += kv.second;
  return n;
}

}  // namespace bind
