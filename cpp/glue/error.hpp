// error: carries a pending Python exception through C++ and restores it, unchanged and with its
// traceback, at the one place where control returns to Python.
#pragma once

#include "glue/ref.hpp"

#include <exception>
#include <type_traits>
#include <utility>

namespace glue {

// A Python exception in flight through C++ code. Taking it clears the interpreter's error
// indicator; restoring it sets the indicator again with the very same exception object.
class Error : public std::exception {
public:
    // Takes the exception that a failed C API call left pending.
    Error();
    explicit Error(Ref exception) noexcept : exception_(std::move(exception)) {}

    const char* what() const noexcept override { return "Python exception"; }
    const Ref& exception() const noexcept { return exception_; }
    // True when the exception is an instance of the given exception type.
    bool matches(PyObject* type) const noexcept {
        return PyErr_GivenExceptionMatches(exception_.get(), type) != 0;
    }

    // Sets the interpreter's error indicator to this exception (and gives it away).
    void restore() noexcept;

private:
    Ref exception_;
};

// Takes the pending Python error, if any, off the indicator and sets it back when it goes.
class PendingError {
public:
    PendingError() noexcept;
    ~PendingError();
    PendingError(const PendingError&) = delete;
    PendingError& operator=(const PendingError&) = delete;

private:
    PyObject* exception_;  // owned; null when no error was pending
};

// Throws the pending Python exception.
[[noreturn]] void throw_pending();

// Returns an owned result, or throws the pending exception when the call failed (null).
inline Ref check(PyObject* result) {
    if (!result) throw_pending();
    return Ref::steal(result);
}

// Throws the pending exception when a C API status is negative.
inline int check_status(int status) {
    if (status < 0) throw_pending();
    return status;
}

// Raises a new exception of the given type with a printf-style message (PyErr_Format).
[[noreturn]] void raise(PyObject* type, const char* format, ...);

// Converts any exception escaping a C++ body into the interpreter's error indicator.
void set_python_error_from_current() noexcept;

// Runs body and returns its result to Python; an exception becomes the pending Python error and
// the sentinel value is returned (null for objects, -1 for status codes).
template <class Body>
auto guarded(Body&& body) noexcept -> decltype(body()) {
    try {
        return body();
    } catch (...) {
        set_python_error_from_current();
        using Result = decltype(body());
        if constexpr (std::is_pointer_v<Result>) {
            return nullptr;
        } else {
            return Result(-1);
        }
    }
}

// Runs body where a Python error may be pending or a C++ exception unwinding (a destructor): the
// pending error is kept as it was, and an error of body's own is reported as unraisable, since
// there is nobody left to raise it to.
template <class Body>
void preserving_error(Body&& body) noexcept {
    PendingError kept;
    if (guarded([&]() -> int {
            body();
            return 0;
        }) < 0) {
        PyErr_WriteUnraisable(nullptr);
    }
}

}  // namespace glue
