// The panic exception: a BaseException subclass named _morvane.PanicException, made on
// first use and deliberately not a module attribute, so `except Exception` does not
// swallow a broken invariant.
#pragma once
#include <string_view>

#include "module/py.h"

namespace bind {

// Sets `type` with the message's bytes decoded as UTF-8, every malformed sequence becoming
// U+FFFD (messages quote bytes read from files) and an embedded NUL kept.
void set_error_text(PyObject* type, std::string_view msg);
// The exception type (created on first call).
PyObject* panic_type();
// Writes the text to standard error and sets the panic exception with it.
void raise_panic(std::string_view text);

}  // namespace bind
