// NumPy's own headers for the few files of the binding layer that call its API. The API
// table lives in module/ndarray.cpp (which defines MORVANE_NUMPY_API_HOME); every other
// includer shares it.
#pragma once
#include "module/py.h"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL morvane_ARRAY_API
#ifndef MORVANE_NUMPY_API_HOME
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
