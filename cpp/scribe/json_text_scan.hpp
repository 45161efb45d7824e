// json_text_scan: what a JSON text holds that a migration file cannot print back, read off the
// text in one pass, so that a schema file's values need a walk only when something is there.
#pragma once

#include <Python.h>

namespace scribe {

struct JsonTextFacts {
    // The deepest nesting of objects and arrays outside strings (the outermost one is level 1).
    Py_ssize_t deepest = 0;
    // A NaN, Infinity or -Infinity constant, or a float literal past the largest float.
    bool non_finite = false;
    // A string holding a surrogate code point that is not half of a pair: a \u escape of one
    // that no escape of its other half follows or precedes as the JSON decoder pairs them.
    bool lone_surrogate = false;
};

// Reads `text` as JSON that json.loads accepted. For other text the answer is still safe to act
// on as "something may be there", never as proof that nothing is: a raw surrogate anywhere
// counts as a lone one, and an unknown letter outside strings as a non-finite constant.
JsonTextFacts scan_json_text(PyObject* text);

}  // namespace scribe
