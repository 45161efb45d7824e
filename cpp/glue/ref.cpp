// ref: everything lives in the header; this unit keeps one source per glue piece.
#include "glue/ref.hpp"
