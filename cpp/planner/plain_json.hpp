// plain_json: telling whether two schema dumps have one canonical JSON text without encoding them.
//
// The generator compares the canonical texts of two schemas (json.dumps with sorted keys and
// default=str). For plain data, what the JSON encoder writes without calling back into Python,
// the text follows from the value alone, so two plain values that are alike item by item have one
// text. "Plain" is deliberately narrow: exact dicts whose keys are exact str, exact lists and
// tuples, exact str, int and float, True, False and None. A subclass, even of a builtin, may bring
// its own __repr__, __eq__ or __iter__, and a non-str key goes through the encoder's own key
// conversion; such values, and anything too deep or too big for the budget below, are "not
// proven", and the caller compares the texts as before. Nothing here runs Python code, so the
// values cannot change while they are walked.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstring>

namespace planner {

class PlainJson {
public:
    // Whether value is plain data, within the depth and size budget.
    bool is_plain(PyObject* value) {
        visits_ = max_visits;
        return plain(value, 0);
    }

    // For two values that is_plain accepted: whether they are alike item by item, so that their
    // canonical texts are equal. False means "not proven", not "different".
    bool alike(PyObject* left, PyObject* right) {
        visits_ = max_visits;
        return same(left, right, 0);
    }

private:
    // Deeper or bigger values are left to the encoder: a self-containing list would otherwise be
    // walked without end (the encoder reports it as a circular reference).
    static constexpr int max_depth = 100;
    static constexpr long max_visits = 1L << 20;

    static bool is_scalar(PyObject* value) {
        return value == Py_None || value == Py_True || value == Py_False || PyUnicode_CheckExact(value) ||
               PyLong_CheckExact(value) || PyFloat_CheckExact(value);
    }

    bool plain(PyObject* value, int depth) {
        if (--visits_ < 0) return false;
        if (is_scalar(value)) return true;
        if (depth >= max_depth) return false;
        if (PyDict_CheckExact(value)) {
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(value, &position, &key, &item)) {
                if (!PyUnicode_CheckExact(key) || !plain(item, depth + 1)) return false;
            }
            return true;
        }
        if (PyList_CheckExact(value) || PyTuple_CheckExact(value)) {
            Py_ssize_t size = PySequence_Fast_GET_SIZE(value);
            PyObject** items = PySequence_Fast_ITEMS(value);
            for (Py_ssize_t index = 0; index < size; ++index) {
                if (!plain(items[index], depth + 1)) return false;
            }
            return true;
        }
        return false;
    }

    bool same(PyObject* left, PyObject* right, int depth) {
        if (--visits_ < 0) return false;
        // A list and a tuple, or an int and a float, may still print alike; the encoder decides those.
        if (Py_TYPE(left) != Py_TYPE(right)) return false;
        if (left == right && (left == Py_None || left == Py_True || left == Py_False)) return true;
        if (PyUnicode_CheckExact(left)) return PyUnicode_Compare(left, right) == 0;
        if (PyLong_CheckExact(left)) return PyObject_RichCompareBool(left, right, Py_EQ) == 1;
        if (PyFloat_CheckExact(left)) {
            // The same bits print the same; 0.0 and -0.0 compare equal but print apart.
            double a = PyFloat_AS_DOUBLE(left);
            double b = PyFloat_AS_DOUBLE(right);
            return std::memcmp(&a, &b, sizeof a) == 0;
        }
        if (depth >= max_depth) return false;
        if (PyDict_CheckExact(left)) {
            // Keys are exact str on both sides (is_plain), so a lookup runs no Python code, and equal
            // sizes with every key found mean equal key sets: the sorted output is the same.
            if (PyDict_GET_SIZE(left) != PyDict_GET_SIZE(right)) return false;
            Py_ssize_t position = 0;
            PyObject* key = nullptr;
            PyObject* item = nullptr;
            while (PyDict_Next(left, &position, &key, &item)) {
                PyObject* other = PyDict_GetItemWithError(right, key);
                if (other == nullptr) {
                    PyErr_Clear();
                    return false;
                }
                if (!same(item, other, depth + 1)) return false;
            }
            return true;
        }
        if (PyList_CheckExact(left) || PyTuple_CheckExact(left)) {
            Py_ssize_t size = PySequence_Fast_GET_SIZE(left);
            if (size != PySequence_Fast_GET_SIZE(right)) return false;
            PyObject** left_items = PySequence_Fast_ITEMS(left);
            PyObject** right_items = PySequence_Fast_ITEMS(right);
            for (Py_ssize_t index = 0; index < size; ++index) {
                if (!same(left_items[index], right_items[index], depth + 1)) return false;
            }
            return true;
        }
        return false;
    }

    long visits_ = 0;
};

}  // namespace planner
