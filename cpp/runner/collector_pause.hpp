// collector_pause: the cyclic collector's full collections held off for the length of a run.
//
// A run keeps what it reads to its end and makes many short-lived objects besides, so full
// collections would come often and each walk everything kept so far and the host program's
// objects: per migration, a long history would cost more than a short one. The framework's
// FullCollectionPause (velmora.migration.collector) holds them off while the run goes on and sets
// the collector back as it was when the run ends. The run holds one of these for its length; its
// end comes whichever way the run ends (a return, an error, a coroutine closed before it finished).
#pragma once

#include "glue/call.hpp"
#include "glue/error.hpp"

namespace runner {

class CollectorPause {
public:
    CollectorPause() : pause_(glue::call(glue::import_from("velmora.migration.collector", "FullCollectionPause"))) {}
    ~CollectorPause() {
        glue::preserving_error([this] { glue::call_method(pause_, "end"); });
    }
    CollectorPause(const CollectorPause&) = delete;
    CollectorPause& operator=(const CollectorPause&) = delete;

private:
    glue::Ref pause_;
};

}  // namespace runner
