// strict_equal: whether two values built of JSON's types are the same value with the same types
// all the way down, so that any serialisation of them as JSON with sorted keys is the same text.
#pragma once

#include <Python.h>

namespace scribe {

// True when `left` and `right` are dicts with str keys, lists, str, int, float, bool or None of
// exactly those types, equal item by item (floats by value and sign; NaN equal to NaN). False
// otherwise, including for any other type met: the caller then compares them its own way.
// Propagates a Python error as -1.
int strictly_equal(PyObject* left, PyObject* right);

}  // namespace scribe
