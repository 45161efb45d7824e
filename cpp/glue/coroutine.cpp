// coroutine: the Python coroutine type that drives asynchronous C++ bodies, delegating each
// await to the inner awaitable's iterator the way `yield from` does.
#include "glue/coroutine.hpp"

#include "glue/module.hpp"

#include <cstddef>

namespace glue {
namespace {

using Handle = std::coroutine_handle<Promise<Async>>;

enum class State { Created, Suspended, Running, Finished };

struct CoroutineObject {
    PyObject_HEAD
    PyObject* function;   // the function whose call made this coroutine (for its names)
    PyObject* arguments;  // the call's arguments, owned here; the frame only borrows them
    PyObject* inner;      // the iterator the body is suspended on, or null
    PyObject* weakrefs;
    void* frame;          // the C++ coroutine handle's address, or null once destroyed
    State state;
};

CoroutineObject* as_coroutine(PyObject* object) { return reinterpret_cast<CoroutineObject*>(object); }

Handle handle_of(CoroutineObject* coroutine) { return Handle::from_address(coroutine->frame); }

void destroy_frame(CoroutineObject* coroutine) {
    if (!coroutine->frame) return;
    Handle handle = handle_of(coroutine);
    coroutine->frame = nullptr;
    handle.destroy();  // releases every reference the frame still holds
}

// How one step of the inner iterator ended.
struct InnerStep {
    PySendResult status;  // PYGEN_NEXT: yielded; PYGEN_RETURN: finished; PYGEN_ERROR: raised
    Ref value;            // what it yielded or returned
    Ref error;            // what it raised
};

InnerStep finished_with_pending_error() {
    return {PYGEN_ERROR, Ref(), Ref::steal(PyErr_GetRaisedException())};
}

// Runs one step against the inner iterator; whatever it throws becomes the step's error, so the
// step always reaches the body (and the coroutine never stays marked as running).
template <class Step>
InnerStep captured(Step&& step) noexcept {
    try {
        return step();
    } catch (...) {
        set_python_error_from_current();
        return finished_with_pending_error();
    }
}

InnerStep send_inner(PyObject* inner, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult status = PyIter_Send(inner, value, &result);
    if (status == PYGEN_ERROR) return finished_with_pending_error();
    return {status, Ref::steal(result), Ref()};
}

InnerStep throw_inner(PyObject* inner, PyObject* exception) {
    Ref throw_method = getattr_optional(inner, "throw");
    if (!throw_method) {
        // An iterator without throw: the exception is raised at the await itself.
        return {PYGEN_ERROR, Ref(), Ref::borrow(exception)};
    }
    PyObject* yielded = PyObject_CallOneArg(throw_method.get(), exception);
    if (yielded) return {PYGEN_NEXT, Ref::steal(yielded), Ref()};
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // The value a StopIteration carries, as `yield from` reads it.
        Ref stop = Ref::steal(PyErr_GetRaisedException());
        return {PYGEN_RETURN, getattr(stop, "value"), Ref()};
    }
    return finished_with_pending_error();
}

// Closing: the inner awaitable is closed first, then the body sees GeneratorExit at its await
// (or what closing the inner awaitable raised).
InnerStep close_inner(PyObject* inner, PyObject* exit) {
    Ref close_method = getattr_optional(inner, "close");
    if (close_method) call(close_method);
    return {PYGEN_ERROR, Ref(), Ref::borrow(exit)};
}

// A StopIteration (or StopAsyncIteration) that leaves the body would tell whoever drives the
// coroutine that it returned, and an `async for` that it ran out: as in Python's coroutines, it
// leaves as RuntimeError, with the original as its cause.
void replace_stop_iteration() noexcept {
    const char* message = PyErr_ExceptionMatches(PyExc_StopIteration)        ? "coroutine raised StopIteration"
                          : PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ? "coroutine raised StopAsyncIteration"
                                                                             : nullptr;
    if (!message) return;
    PyObject* original = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, message);
    PyObject* replacement = PyErr_GetRaisedException();
    PyException_SetContext(replacement, Py_NewRef(original));
    PyException_SetCause(replacement, original);  // takes the reference; suppresses the context
    PyErr_SetRaisedException(replacement);
}

// Hands the outcome of the inner await to the body, resumes it, and keeps delegating to each new
// await until something is yielded to the event loop or the body ends. The coroutine is marked
// running from before the first step until this returns, so an inner iterator that calls back
// into send, throw or close is refused.
PySendResult advance(CoroutineObject* coroutine, InnerStep step, PyObject** out) noexcept {
    for (;;) {
        if (step.status == PYGEN_NEXT) {
            coroutine->state = State::Suspended;
            *out = step.value.release();
            return PYGEN_NEXT;
        }
        Py_CLEAR(coroutine->inner);
        Handle handle = handle_of(coroutine);
        PromiseState& promise = handle.promise();
        promise.delivered = std::move(step.value);
        promise.delivered_error = std::move(step.error);

        coroutine->state = State::Running;
        {
            // The body reads names from its function's module, as while the function runs.
            RunningScope running(function_globals(coroutine->function), find_state(Py_TYPE(coroutine->function)));
            handle.resume();
        }

        if (handle.done()) {
            coroutine->state = State::Finished;
            std::exception_ptr failure = promise.failure;
            Ref result = std::move(promise.result);
            destroy_frame(coroutine);
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (...) {
                    set_python_error_from_current();
                }
                replace_stop_iteration();
                return PYGEN_ERROR;
            }
            *out = result ? result.release() : Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        coroutine->inner = promise.awaiting.release();
        Ref inner = Ref::borrow(coroutine->inner);
        step = send_inner(inner.get(), Py_None);
    }
}

bool refuse_when_busy(CoroutineObject* coroutine) {
    if (coroutine->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    if (coroutine->state == State::Finished) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return true;
    }
    return false;
}

PySendResult send_into(CoroutineObject* coroutine, PyObject* value, PyObject** out) {
    *out = nullptr;
    if (refuse_when_busy(coroutine)) return PYGEN_ERROR;
    if (coroutine->state == State::Created) {
        if (value && value != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return PYGEN_ERROR;
        }
        return advance(coroutine, InnerStep{PYGEN_RETURN, Ref(), Ref()}, out);
    }
    coroutine->state = State::Running;
    Ref inner = Ref::borrow(coroutine->inner);
    return advance(coroutine, send_inner(inner.get(), value ? value : Py_None), out);
}

PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** out) {
    return guarded([&]() -> PySendResult { return send_into(as_coroutine(self), value, out); });
}

// Turns a finished send into the iterator protocol's answer: the value, or StopIteration(value).
PyObject* as_iterator_result(PySendResult status, PyObject* result) {
    if (status == PYGEN_NEXT) return result;
    if (status == PYGEN_ERROR) return nullptr;
    if (result == Py_None) {
        Py_DECREF(result);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (stop) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    return nullptr;
}

PyObject* coroutine_send(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult status = coroutine_am_send(self, value, &result);
    return as_iterator_result(status, result);
}

PyObject* coroutine_iternext(PyObject* self) { return coroutine_send(self, Py_None); }

// Throws an exception instance into the coroutine; returns what send would.
PySendResult throw_into(CoroutineObject* coroutine, PyObject* exception, PyObject** out) {
    *out = nullptr;
    if (refuse_when_busy(coroutine)) return PYGEN_ERROR;
    if (coroutine->state == State::Created) {
        // Raised before the body's first step: the coroutine ends with it.
        coroutine->state = State::Finished;
        destroy_frame(coroutine);
        PyErr_SetRaisedException(Py_NewRef(exception));
        return PYGEN_ERROR;
    }
    coroutine->state = State::Running;
    Ref inner = Ref::borrow(coroutine->inner);
    const bool closing = PyErr_GivenExceptionMatches(exception, PyExc_GeneratorExit);
    return advance(coroutine, captured([&] {
                       return closing ? close_inner(inner.get(), exception) : throw_inner(inner.get(), exception);
                   }),
                   out);
}

// coroutine.throw(value) or the deprecated coroutine.throw(type[, value[, traceback]]), with
// CPython's checks and messages.
PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t count) {
    return guarded([&]() -> PyObject* {
        if (count < 1) raise(PyExc_TypeError, "throw expected at least 1 argument, got %zd", count);
        if (count > 3) raise(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", count);
        if (count > 1) {
            check_status(PyErr_WarnEx(PyExc_DeprecationWarning,
                                      "the (type, exc, tb) signature of throw() is deprecated, "
                                      "use the single-arg signature instead.",
                                      1));
        }
        PyObject* kind = args[0];
        PyObject* traceback = count == 3 && args[2] != Py_None ? args[2] : nullptr;
        if (traceback && !PyTraceBack_Check(traceback)) {
            raise(PyExc_TypeError, "throw() third argument must be a traceback object");
        }
        Ref exception;
        if (PyExceptionInstance_Check(kind)) {
            if (count > 1 && args[1] != Py_None) {
                raise(PyExc_TypeError, "instance exception may not have a separate value");
            }
            exception = Ref::borrow(kind);
        } else if (PyExceptionClass_Check(kind)) {
            if (count > 1 && args[1] != Py_None) {
                // As the interpreter normalises (type, value): an instance of the type stands as
                // it is, a tuple gives the arguments, anything else the one argument.
                if (PyObject_TypeCheck(args[1], reinterpret_cast<PyTypeObject*>(kind))) {
                    exception = Ref::borrow(args[1]);
                } else if (PyTuple_Check(args[1])) {
                    exception = check(PyObject_Call(kind, args[1], nullptr));
                } else {
                    exception = call(kind, {args[1]});
                }
            } else {
                exception = call(kind);
            }
        } else {
            raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                  Py_TYPE(kind)->tp_name);
        }
        if (traceback) check_status(PyException_SetTraceback(exception.get(), traceback));
        PyObject* result = nullptr;
        PySendResult status = throw_into(as_coroutine(self), exception.get(), &result);
        return as_iterator_result(status, result);
    });
}

// Closes the coroutine; a suspended body sees GeneratorExit at its await.
int close_coroutine(CoroutineObject* coroutine) {
    if (coroutine->state == State::Created || coroutine->state == State::Finished) {
        coroutine->state = State::Finished;
        destroy_frame(coroutine);
        return 0;
    }
    if (coroutine->state == State::Running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return -1;
    }
    Ref exit = check(PyObject_CallNoArgs(PyExc_GeneratorExit));
    PyObject* result = nullptr;
    PySendResult status = throw_into(coroutine, exit.get(), &result);
    if (status == PYGEN_NEXT) {
        Py_DECREF(result);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return -1;
    }
    if (status == PYGEN_RETURN) {
        Py_DECREF(result);
        return 0;
    }
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        if (close_coroutine(as_coroutine(self)) < 0) return nullptr;
        return Py_NewRef(Py_None);
    });
}

PyObject* coroutine_await(PyObject* self) { return Py_NewRef(self); }

void coroutine_finalize(PyObject* self) {
    CoroutineObject* coroutine = as_coroutine(self);
    PyObject* saved = PyErr_GetRaisedException();
    int status = guarded([&]() -> int {
        if (coroutine->state == State::Created) {
            coroutine->state = State::Finished;
            destroy_frame(coroutine);
            Ref qualname = coroutine->function ? function_qualname(coroutine->function) : none();
            return PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", qualname.get());
        }
        if (coroutine->state == State::Suspended) return close_coroutine(coroutine);
        return 0;
    });
    if (status < 0) PyErr_WriteUnraisable(self);
    PyErr_SetRaisedException(saved);
}

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroutineObject* coroutine = as_coroutine(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(coroutine->function);
    Py_VISIT(coroutine->arguments);
    Py_VISIT(coroutine->inner);
    return 0;
}

int coroutine_clear(PyObject* self) {
    CoroutineObject* coroutine = as_coroutine(self);
    destroy_frame(coroutine);  // the frame borrows the arguments: it goes first
    Py_CLEAR(coroutine->inner);
    Py_CLEAR(coroutine->arguments);
    Py_CLEAR(coroutine->function);
    return 0;
}

void coroutine_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_coroutine(self)->weakrefs) PyObject_ClearWeakRefs(self);
    coroutine_clear(self);
    PyObject_GC_Del(self);
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* coroutine_repr(PyObject* self) {
    CoroutineObject* coroutine = as_coroutine(self);
    return guarded([&]() -> PyObject* {
        Ref qualname = function_qualname(coroutine->function);
        return PyUnicode_FromFormat("<coroutine object %U at %p>", qualname.get(), self);
    });
}

PyObject* coroutine_name(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return function_name(as_coroutine(self)->function).release(); });
}

PyObject* coroutine_qualname(PyObject* self, void*) {
    return guarded([&]() -> PyObject* { return function_qualname(as_coroutine(self)->function).release(); });
}

PyObject* coroutine_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->state == State::Running);
}

PyObject* coroutine_awaiting(PyObject* self, void*) {
    PyObject* inner = as_coroutine(self)->inner;
    return Py_NewRef(inner ? inner : Py_None);
}

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(value) -> the next yielded value or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(value) -> raise the exception inside the coroutine."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside the coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coroutine_getset[] = {
    {"__name__", coroutine_name, nullptr, nullptr, nullptr},
    {"__qualname__", coroutine_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coroutine_running, nullptr, nullptr, nullptr},
    {"cr_await", coroutine_awaiting, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroutineObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coroutine_slots[] = {
    {Py_tp_doc, const_cast<char*>("A coroutine whose body is native code.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
    {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
    {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
    {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
    {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
    {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
    {Py_tp_iternext, reinterpret_cast<void*>(coroutine_iternext)},
    {Py_tp_methods, coroutine_methods},
    {Py_tp_getset, coroutine_getset},
    {Py_tp_members, coroutine_members},
    {0, nullptr},
};

PyType_Spec coroutine_spec = {
    "velmora.migration.native_coroutine",
    sizeof(CoroutineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    coroutine_slots,
};

// Every module has a coroutine type of its own; they all share these slots.
bool is_native_coroutine(PyObject* object) { return Py_TYPE(object)->tp_iternext == coroutine_iternext; }

}  // namespace

Ref await_iterator(PyObject* awaitable) {
    if (PyCoro_CheckExact(awaitable)) return Ref::borrow(awaitable);
    if (is_native_coroutine(awaitable)) return Ref::borrow(awaitable);
    PyTypeObject* type = Py_TYPE(awaitable);
    unaryfunc get_iterator = type->tp_as_async ? type->tp_as_async->am_await : nullptr;
    if (!get_iterator) {
        raise(PyExc_TypeError, "'%.100s' object can't be awaited", type->tp_name);
    }
    Ref iterator = check(get_iterator(awaitable));
    if (PyCoro_CheckExact(iterator.get())) {
        raise(PyExc_TypeError, "__await__() returned a coroutine");
    }
    if (!PyIter_Check(iterator.get())) {
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(iterator.get())->tp_name);
    }
    return iterator;
}

Ref own_arguments(const Arguments& arguments) {
    Ref tuple = check(PyTuple_New(static_cast<Py_ssize_t>(arguments.size())));
    for (size_t index = 0; index < arguments.size(); ++index) {
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(index), Py_NewRef(arguments[index]));
    }
    return tuple;
}

Arguments view_of(PyObject* function, PyObject* tuple) {
    auto* items = reinterpret_cast<PyTupleObject*>(tuple)->ob_item;
    return Arguments(function, items, static_cast<size_t>(PyTuple_GET_SIZE(tuple)));
}

Ref make_coroutine_type(PyObject* module) {
    Ref type = check(PyType_FromModuleAndSpec(module, &coroutine_spec, nullptr));
    // Registered as a collections.abc.Coroutine, as asyncio.iscoroutine expects.
    Ref coroutine_abc = import_from("collections.abc", "Coroutine");
    call_method(coroutine_abc, "register", {type});
    return type;
}

Ref adopt_coroutine(std::coroutine_handle<Promise<Async>> handle, PyObject* function, Ref arguments) {
    PyTypeObject* type = nullptr;
    try {
        type = reinterpret_cast<PyTypeObject*>(state_of(function).coroutine_type.get());
        if (!type) raise(PyExc_SystemError, "the module of this coroutine is being torn down");
    } catch (...) {
        handle.destroy();
        throw;
    }
    CoroutineObject* coroutine = PyObject_GC_New(CoroutineObject, type);
    if (!coroutine) {
        handle.destroy();
        throw_pending();
    }
    coroutine->function = Py_NewRef(function);
    coroutine->arguments = arguments.release();
    coroutine->inner = nullptr;
    coroutine->weakrefs = nullptr;
    coroutine->frame = handle.address();
    coroutine->state = State::Created;
    PyObject_GC_Track(coroutine);
    return Ref::steal(reinterpret_cast<PyObject*>(coroutine));
}

Ref mark_coroutine_function(Ref function) {
    Ref inspect = import_module("inspect");
    return call_method(inspect, "markcoroutinefunction", {function});
}

}  // namespace glue
