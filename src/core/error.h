// Exceptions thrown by Python-free code. Each carries the Python exception type it
// becomes at the one boundary in src/module/, so kernels never include Python headers.
#pragma once
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace core {

enum class ErrorKind : std::uint8_t { Value, Type, Overflow, Index, Runtime, Memory, Panic };

class Error : public std::exception {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ErrorKind kind_;
  std::string message_;
};

[[noreturn]] inline void raise_value(std::string m) { throw Error(ErrorKind::Value, std::move(m)); }
[[noreturn]] inline void raise_type(std::string m) { throw Error(ErrorKind::Type, std::move(m)); }
[[noreturn]] inline void raise_overflow(std::string m) { throw Error(ErrorKind::Overflow, std::move(m)); }
[[noreturn]] inline void raise_index(std::string m) { throw Error(ErrorKind::Index, std::move(m)); }
[[noreturn]] inline void raise_runtime(std::string m) { throw Error(ErrorKind::Runtime, std::move(m)); }
// A broken internal invariant: becomes the module's panic exception (a BaseException).
[[noreturn]] inline void panic(std::string m) { throw Error(ErrorKind::Panic, std::move(m)); }
// Allocation of `bytes` failed: becomes MemoryError "memory allocation of {bytes} bytes failed".
[[noreturn]] void raise_out_of_memory(std::uint64_t bytes);

}  // namespace core
