// json_round_trip: whether a value comes back from its JSON text as itself, the same value of the
// same types, so that the text need not be written and read to know what reading it gives.
#pragma once

#include <Python.h>

namespace scribe {

// True for exact dicts with exact str keys, lists, str holding no surrogate (JSON text is
// UTF-8, which has none), int of 64 bits, finite float, True, False and None, nested at most a
// few hundred levels. False for anything else: the caller then writes and reads the text.
bool comes_back_from_json(PyObject* value);

}  // namespace scribe
