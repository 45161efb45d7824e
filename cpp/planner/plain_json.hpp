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
//
// The shortcut holds only while json.dumps is the encoder the module imported: a caller who
// replaced the module's json, its dumps or its JSONEncoder gets both dumps encoded (JsonAsImported).
#pragma once

#include "glue/call.hpp"

#include <cstring>

namespace planner {

// The json module and the parts of it that json.dumps reaches, as the module imported them. While
// they are all still in place, encoding plain data calls nothing that a caller could have replaced.
class JsonAsImported {
public:
    // At load time: the json module the module's namespace holds.
    void remember(PyObject* json) {
        glue::Ref dumps = glue::getattr(json, "dumps");
        glue::Ref encoder = glue::getattr(json, "JSONEncoder");
        module_ = glue::Ref::borrow(json);
        dumps_ = std::move(dumps);
        encoder_ = std::move(encoder);
    }

    // Whether json (what the namespace holds now) is that module, with its dumps and JSONEncoder.
    bool in_place(PyObject* json) const {
        return module_ && json == module_.get() && glue::getattr_optional(json, "dumps").get() == dumps_.get() &&
               glue::getattr_optional(json, "JSONEncoder").get() == encoder_.get();
    }

    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(module_.get());
        Py_VISIT(dumps_.get());
        Py_VISIT(encoder_.get());
        return 0;
    }
    void clear() { *this = JsonAsImported(); }

private:
    glue::Ref module_, dumps_, encoder_;
};

class PlainJson {
public:
    // Whether value is plain data, within the depth and size budget.
    bool is_plain(PyObject* value) {
        visits_ = max_visits;
        return plain(value, 0);
    }

    // For a value that is_plain accepted and any other: whether the other is plain too and the two
    // are alike item by item, so that their canonical texts are equal. False means "not proven",
    // not "different".
    bool alike(PyObject* plain_value, PyObject* other) {
        if (!is_plain(other)) return false;
        visits_ = max_visits;
        return same(plain_value, other, 0);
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
