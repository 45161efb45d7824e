// collector_freeze: the cyclic collector's freeze of a run's survivors, for the length of a run.
//
// A run keeps what it reads to its end and makes many short-lived objects besides, so full
// collections come often and each would walk everything kept so far: per migration, a long
// history would cost more than a short one. The framework's SurvivorFreeze (velmora.migration.
// collector) freezes what survives each full collection while the run goes on and unfreezes it
// when the run ends, leaving the host program's collector as it was. The run holds one of these
// for its length; its end comes whichever way the run ends (a return, an error, a coroutine
// closed before it finished).
#pragma once

#include "glue/call.hpp"
#include "glue/error.hpp"

namespace runner {

class CollectorFreeze {
public:
    CollectorFreeze() : freeze_(glue::call(glue::import_from("velmora.migration.collector", "SurvivorFreeze"))) {}
    ~CollectorFreeze() {
        glue::preserving_error([this] { glue::call_method(freeze_, "end"); });
    }
    CollectorFreeze(const CollectorFreeze&) = delete;
    CollectorFreeze& operator=(const CollectorFreeze&) = delete;

private:
    glue::Ref freeze_;
};

}  // namespace runner
