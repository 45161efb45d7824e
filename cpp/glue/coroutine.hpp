// coroutine: one C++20 coroutine body serves a synchronous and an asynchronous Python operation.
// A body is written once as `template <class Mode> Task<Mode> body(Mode mode, Arguments args)`
// and says `co_await mode.wait(x)` wherever the asynchronous twin awaits x:
//   - Sync runs the body eagerly to its end; mode.wait(x) gives x back at once.
//   - Async turns the body into a genuine Python coroutine object: nothing runs before the first
//     send, and mode.wait(x) awaits the Python awaitable x by delegating to its __await__()
//     iterator exactly as `yield from` does (send, throw and close included).
// glue::twin<body<Mode>>() gives the FunctionSpec of either twin: run to its end, or started as a
// coroutine object and marked as a coroutine function.
//
// One rule for every body: an awaited call is made first, into a Ref of its own, and then awaited:
//
//     Ref saving = glue::call_method(store, "save_migration", {record});
//     co_await mode.wait(std::move(saving));
//
// never `co_await mode.wait(glue::call_method(store, "save_migration", {record}))`. GCC 12 cannot
// keep the array behind a braced argument list (or a string literal it would copy into the frame)
// alive across a co_await of the same full-expression ("array used as initializer"). The call is
// still made, and awaited, at that very point of the body.
#pragma once

#include "glue/function.hpp"

#include <coroutine>
#include <exception>
#include <utility>

namespace glue {

template <class Mode>
class Task;

// What every promise keeps: the body's result or failure, and, for the asynchronous mode, the
// awaitable it is suspended on and what that await finished with.
struct PromiseState {
    Ref result;
    std::exception_ptr failure;
    Ref awaiting;       // the __await__ iterator to delegate to, set when the body suspends
    Ref delivered;      // the value the inner await returned
    Ref delivered_error;  // or the exception it raised

    void return_value(Ref value) { result = std::move(value); }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
};

struct Sync {
    static constexpr bool is_async = false;

    struct Ready {
        Ref value;
        bool await_ready() const noexcept { return true; }
        void await_suspend(std::coroutine_handle<>) const noexcept {}
        Ref await_resume() noexcept { return std::move(value); }
    };
    Ready wait(Ref value) const { return Ready{std::move(value)}; }
};

// The iterator that `await x` delegates to (x itself for a native coroutine, else x.__await__()),
// with CPython's errors for objects that cannot be awaited.
Ref await_iterator(PyObject* awaitable);

struct Async {
    static constexpr bool is_async = true;

    struct Awaiting {
        Ref awaitable;
        PromiseState* promise = nullptr;

        // Resolving the iterator here makes "cannot be awaited" an exception of the body itself,
        // raised at the await, as in Python.
        bool await_ready() {
            awaitable = await_iterator(awaitable.get());
            return false;
        }
        template <class Promise>
        void await_suspend(std::coroutine_handle<Promise> handle) noexcept {
            promise = &handle.promise();
            promise->awaiting = std::move(awaitable);
        }
        Ref await_resume() {
            if (promise->delivered_error) throw Error(std::move(promise->delivered_error));
            return std::move(promise->delivered);
        }
    };
    Awaiting wait(Ref awaitable) const { return Awaiting{std::move(awaitable)}; }
};

template <class Mode>
struct Promise : PromiseState {
    Task<Mode> get_return_object() noexcept;
    auto initial_suspend() const noexcept {
        if constexpr (Mode::is_async) {
            return std::suspend_always{};
        } else {
            return std::suspend_never{};
        }
    }
    std::suspend_always final_suspend() const noexcept { return {}; }
};

template <class Mode>
class Task {
public:
    using promise_type = Promise<Mode>;
    using Handle = std::coroutine_handle<promise_type>;

    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // Sync: the body has already run to its end; its result, or its exception rethrown.
    Ref result() {
        static_assert(!Mode::is_async, "an asynchronous task is driven by its coroutine object");
        promise_type& promise = handle_.promise();
        if (promise.failure) std::rethrow_exception(promise.failure);
        return std::move(promise.result);
    }

    Handle release() noexcept { return std::exchange(handle_, {}); }

private:
    Handle handle_;
};

template <class Mode>
Task<Mode> Promise<Mode>::get_return_object() noexcept {
    return Task<Mode>(Task<Mode>::Handle::from_promise(*this));
}

// Makes the Python coroutine object that drives a suspended asynchronous body. It owns the call's
// arguments (so they stay alive and visible to the garbage collector) and the frame.
Ref adopt_coroutine(std::coroutine_handle<Promise<Async>> handle, PyObject* function, Ref arguments);

// The type of one module's coroutine objects (made when the module is executed).
Ref make_coroutine_type(PyObject* module);

// Copies bound arguments into a tuple that a coroutine object can own.
Ref own_arguments(const Arguments& arguments);
Arguments view_of(PyObject* function, PyObject* tuple);

template <class Function>
struct TwinBody;
template <class Mode_, const auto& Declared_>
struct TwinBody<Task<Mode_> (*)(Mode_, ArgumentsOf<Declared_>)> {
    using Mode = Mode_;
    static constexpr const auto& declaration = Declared_;
};

// The FunctionSpec of one twin of a coroutine body (Task<Mode> body(Mode, ArgumentsOf<declaration>)),
// from its own declaration: Sync runs the body to its end; Async copies the bound arguments into
// the coroutine object it returns (so they stay alive, visible to the garbage collector) and is
// marked as a coroutine function.
template <auto Function>
FunctionSpec twin() {
    using Traits = TwinBody<decltype(Function)>;
    using Bound = ArgumentsOf<Traits::declaration>;
    if constexpr (Traits::Mode::is_async) {
        return spec_of(
            Traits::declaration,
            [](const Arguments& arguments) -> Ref {
                Ref owned = own_arguments(arguments);
                Task<Async> task = Function(Async{}, Bound(view_of(arguments.function(), owned.get())));
                return adopt_coroutine(task.release(), arguments.function(), std::move(owned));
            },
            true);
    } else {
        return spec_of(Traits::declaration, [](const Arguments& arguments) -> Ref {
            return Function(Sync{}, Bound(arguments)).result();
        });
    }
}

// inspect.markcoroutinefunction(function), so that inspect.iscoroutinefunction is true.
Ref mark_coroutine_function(Ref function);

}  // namespace glue
