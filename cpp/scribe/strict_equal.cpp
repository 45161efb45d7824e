// strict_equal: a walk of both values at once; equal dicts may hold their keys in another order,
// which a serialisation with sorted keys does not show.
#include "scribe/strict_equal.hpp"

#include <cmath>

namespace scribe {

namespace {

// Values nested deeper are compared by the caller's own way.
constexpr int max_depth = 500;

int equal_at(PyObject* left, PyObject* right, int depth) {
    if (depth > max_depth) return 0;
    PyTypeObject* type = Py_TYPE(left);
    if (type != Py_TYPE(right)) return 0;
    if (left == right && (left == Py_None || left == Py_True || left == Py_False)) return 1;
    if (type == &PyUnicode_Type || type == &PyLong_Type) return PyObject_RichCompareBool(left, right, Py_EQ);
    if (type == &PyFloat_Type) {
        double a = PyFloat_AS_DOUBLE(left);
        double b = PyFloat_AS_DOUBLE(right);
        if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b) ? 1 : 0;
        return a == b && std::signbit(a) == std::signbit(b) ? 1 : 0;
    }
    if (type == &PyList_Type) {
        Py_ssize_t size = PyList_GET_SIZE(left);
        if (size != PyList_GET_SIZE(right)) return 0;
        for (Py_ssize_t index = 0; index < size; ++index) {
            // Items are read again after each comparison: only exact JSON types are compared, whose
            // comparisons run no code of the values' own, so the lists do not change meanwhile.
            int same = equal_at(PyList_GET_ITEM(left, index), PyList_GET_ITEM(right, index), depth + 1);
            if (same != 1) return same;
        }
        return 1;
    }
    if (type == &PyDict_Type) {
        if (PyDict_GET_SIZE(left) != PyDict_GET_SIZE(right)) return 0;
        Py_ssize_t position = 0;
        PyObject* key;
        PyObject* value;
        while (PyDict_Next(left, &position, &key, &value)) {
            if (Py_TYPE(key) != &PyUnicode_Type) return 0;
            PyObject* other = PyDict_GetItemWithError(right, key);
            if (other == nullptr) return PyErr_Occurred() ? -1 : 0;
            int same = equal_at(value, other, depth + 1);
            if (same != 1) return same;
        }
        return 1;
    }
    return 0;
}

}  // namespace

int strictly_equal(PyObject* left, PyObject* right) { return equal_at(left, right, 0); }

}  // namespace scribe
