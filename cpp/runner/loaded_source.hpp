// loaded_source: the migration file a run loaded last and the bytes it read, for the store.
//
// A run saves each migration right after loading it, and the store's record keeps the hash of the
// file's content: while a run goes on, the managers' own get_migration_class leaves the bytes it
// read in the store's module (file_migration_store._last_loaded), so the record hashes what ran
// without reading the file again. Each run holds a LoadedSourceScope for its length; when the last
// run in progress ends, those bytes are forgotten, so nothing of a run's files outlives it, and a
// load outside any run leaves nothing behind.
#pragma once

#include "glue/call.hpp"
#include "glue/error.hpp"

#include <utility>

namespace runner {

inline constexpr char last_loaded_attribute[] = "_last_loaded";

class LoadedSourceScope {
public:
    // runs_in_progress is the module's count of runs going on, kept as long as the module.
    LoadedSourceScope(int& runs_in_progress, glue::Ref store_module)
        : runs_in_progress_(runs_in_progress), store_module_(std::move(store_module)) {
        ++runs_in_progress_;
    }
    ~LoadedSourceScope() {
        if (--runs_in_progress_ > 0) return;
        glue::preserving_error([this] { glue::setattr(store_module_, last_loaded_attribute, Py_None); });
    }
    LoadedSourceScope(const LoadedSourceScope&) = delete;
    LoadedSourceScope& operator=(const LoadedSourceScope&) = delete;

private:
    int& runs_in_progress_;
    glue::Ref store_module_;
};

// Where a load within a run leaves the path it read and the bytes.
inline void note_loaded_source(int runs_in_progress, glue::Arg store_module, glue::Arg path, glue::Arg source) {
    if (runs_in_progress > 0) glue::setattr(store_module, last_loaded_attribute, glue::new_tuple({path, source}));
}

}  // namespace runner
