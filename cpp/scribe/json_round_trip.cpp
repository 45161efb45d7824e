// json_round_trip: a walk of the value; nothing in it runs Python code, so the value cannot change
// while it is walked.
#include "scribe/json_round_trip.hpp"

#include <cmath>

namespace scribe {

namespace {

constexpr int max_depth = 500;

bool holds_no_surrogate(PyObject* text) {
    if (PyUnicode_MAX_CHAR_VALUE(text) < 0xD800) return true;
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t index = 0; index < length; ++index) {
        Py_UCS4 code = PyUnicode_READ(kind, data, index);
        if (code >= 0xD800 && code <= 0xDFFF) return false;
    }
    return true;
}

bool comes_back(PyObject* value, int depth) {
    if (value == Py_None || value == Py_True || value == Py_False) return true;
    if (PyLong_CheckExact(value)) {
        // json.loads refuses integers of more digits than int() takes; these are far from that.
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(value, &overflow);
        return overflow == 0;
    }
    if (PyUnicode_CheckExact(value)) return holds_no_surrogate(value);
    if (PyFloat_CheckExact(value)) return std::isfinite(PyFloat_AS_DOUBLE(value));
    if (depth >= max_depth) return false;
    if (PyList_CheckExact(value)) {
        for (Py_ssize_t index = 0; index < PyList_GET_SIZE(value); ++index) {
            if (!comes_back(PyList_GET_ITEM(value, index), depth + 1)) return false;
        }
        return true;
    }
    if (PyDict_CheckExact(value)) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* item = nullptr;
        while (PyDict_Next(value, &position, &key, &item)) {
            if (!PyUnicode_CheckExact(key) || !holds_no_surrogate(key) || !comes_back(item, depth + 1)) return false;
        }
        return true;
    }
    return false;
}

}  // namespace

bool comes_back_from_json(PyObject* value) { return comes_back(value, 0); }

}  // namespace scribe
