// loaded_source: the migration file a run loaded last and the bytes it read, for the store.
//
// A run saves each migration right after loading it, and the store's record keeps the hash of the
// file's content: the managers' own get_migration_class leaves the bytes it read in the store's
// module (file_migration_store._last_loaded), so the record hashes what ran without reading the
// file again. A run holds one of these for its length and forgets those bytes when it ends, so
// nothing of one run's files is kept after it.
#pragma once

#include "glue/call.hpp"
#include "glue/error.hpp"

#include <utility>

namespace runner {

inline constexpr char last_loaded_attribute[] = "_last_loaded";

// Where a load leaves the path it read and the bytes.
inline void note_loaded_source(glue::Arg store_module, glue::Arg path, glue::Arg source) {
    glue::setattr(store_module, last_loaded_attribute, glue::new_tuple({path, source}));
}

class LoadedSourceScope {
public:
    explicit LoadedSourceScope(glue::Ref store_module) : store_module_(std::move(store_module)) {}
    ~LoadedSourceScope() {
        glue::preserving_error([this] { glue::setattr(store_module_, last_loaded_attribute, Py_None); });
    }
    LoadedSourceScope(const LoadedSourceScope&) = delete;
    LoadedSourceScope& operator=(const LoadedSourceScope&) = delete;

private:
    glue::Ref store_module_;
};

}  // namespace runner
