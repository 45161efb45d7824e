// error: taking, raising and restoring Python exceptions across C++ frames.
#include "glue/error.hpp"

#include <cstdarg>
#include <new>

namespace glue {

Error::Error() : exception_(Ref::steal(PyErr_GetRaisedException())) {
    if (!exception_) {
        // A C API call failed without setting an error: report that rather than lose it.
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        exception_ = Ref::steal(PyErr_GetRaisedException());
    }
}

void Error::restore() noexcept { PyErr_SetRaisedException(exception_.release()); }

PendingError::PendingError() noexcept : exception_(PyErr_GetRaisedException()) {}

PendingError::~PendingError() { PyErr_SetRaisedException(exception_); }

void throw_pending() { throw Error(); }

void raise(PyObject* type, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    PyErr_FormatV(type, format, arguments);
    va_end(arguments);
    throw Error();
}

void set_python_error_from_current() noexcept {
    try {
        throw;
    } catch (Error& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& exception) {
        PyErr_SetString(PyExc_SystemError, exception.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

}  // namespace glue
