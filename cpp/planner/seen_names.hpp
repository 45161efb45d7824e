// seen_names: the class names the generator has seen in the loader's schemas, asked once per class
// of the replayed state whether a name is among them.
//
// The plain rule is `title in seen`, a search of the list of names in the order they were seen. A
// list search per class makes the deletion test quadratic, so names that are exactly str are also
// kept in a set: for exact str on both sides, equality is str's own (it runs no user code, and a
// hash agrees with it), so the set gives the list's answer. Once any name that is not exactly a str
// was added the set is dropped, and a question about a name that is not exactly a str goes to the
// list as well: a str subclass may define an equality of its own, and only the list search asks it.
#pragma once

#include "glue/call.hpp"

namespace planner {

class SeenNames {
public:
    SeenNames() : names_(glue::new_list()), exact_(glue::check(PySet_New(nullptr))) {}

    void add(PyObject* name) {
        glue::append(names_, name);
        if (!PyUnicode_CheckExact(name)) exact_.reset();
        if (exact_) glue::check_status(PySet_Add(exact_.get(), name));
    }

    bool contains(PyObject* name) const {
        if (exact_ && PyUnicode_CheckExact(name)) return glue::check_status(PySet_Contains(exact_.get(), name)) == 1;
        return glue::check_status(PySequence_Contains(names_.get(), name)) == 1;
    }

private:
    glue::Ref names_;
    glue::Ref exact_;  // null once a name that is not exactly a str was added
};

}  // namespace planner
