// applied_index: answering _is_migration_applied from an index instead of a scan of the applied records.
//
// The plain rule scans the manager's current _applied_migration_files for the first record with
// the migration's number, the module type asked for and, for contrib packages, the migration's
// module. It is asked once per migration of every module, so the scan is quadratic on long
// histories. The index answers from a dictionary of the first position of each key, but only
// where it can prove that this gives the scan's answer for the list as it is now:
//
//   - the records the scan would look at are, now, the very objects indexed, at the same
//     positions, with the very field objects indexed (the records and fields are held here, so no
//     address can be reused by another object): for a "yes", the records up to and including the
//     first match; for a "no", the whole list, of the same length;
//   - every record is exactly a MigrationFile and the class has not changed since (its type
//     version tag is the one it had then): reading a field through the class gives the slot the
//     index reads directly, with no user code;
//   - the fields and the question are of types whose equality runs no user code and which no
//     assignment can change: exact int numbers, exact ModuleTypes members (whose equality is str's,
//     checked, on a class whose version tag is unchanged too, keyed by their text) and None or
//     exact str modules.
//
// Anything else (a subclass, an edited class, a record replaced in place, a field rewritten with
// object.__setattr__) is either rebuilt from the current list or left to the scan. Checking
// compares pointers only, with no Python call, but it has to look: any code that runs between two
// questions (a migration file's top level, an operation) may edit any record, and neither a list
// nor a slot tells anyone it was written. So a "yes" costs a pass over the records before its
// first match, and a "no" a pass over all of them; a run over a history already applied asks
// about each record in the store's order, and the passes add up to about n * n / 2 pointer
// checks for n records, where checking the whole list every time would be 2 * n * n.
#pragma once

#include "glue/call.hpp"

#include <vector>

namespace runner {

class AppliedIndex {
public:
    // The answer for a question about the current records, where it can be proven here: 1 or 0;
    // -1 leaves the question to the scan. The migration's own fields are read as the records' are,
    // so a plain question runs no Python code at all.
    int answer(PyObject* records, PyObject* migration, PyObject* module_type, bool contrib, PyObject* record_class,
               PyObject* module_types) {
        if (!PyList_CheckExact(records) || Py_TYPE(module_type) != as_type(module_types)) return -1;
        if (!classes_unchanged(record_class, module_types) && !learn_classes(record_class, module_types)) return -1;
        if (Py_TYPE(migration) != as_type(record_class)) return -1;
        Fields asked = fields_of(migration);
        if (!asked.number || !PyLong_CheckExact(asked.number)) return -1;
        if (contrib && (!asked.module || !plain_module(asked.module))) return -1;
        glue::Ref type = text_of(module_type);
        glue::Ref key = contrib ? glue::new_tuple({asked.number, type, asked.module})
                                : glue::new_tuple({asked.number, type});
        bool indexed_now = false;
        if (!first_positions_) {
            if (!rebuild(records)) return -1;
            indexed_now = true;
        }
        PyObject* position = first_position(key.get(), contrib);
        if (!indexed_now && !proven(records, position)) {
            if (!rebuild(records)) return -1;
            position = first_position(key.get(), contrib);
        }
        return position ? 1 : 0;
    }

    // The references it holds, for the garbage collector.
    int traverse(visitproc visit, void* arg) const {
        for (const Entry& entry : entries_) {
            Py_VISIT(entry.record.get());
            Py_VISIT(entry.number.get());
            Py_VISIT(entry.type.get());
            Py_VISIT(entry.module.get());
        }
        Py_VISIT(record_class_.get());
        Py_VISIT(module_types_.get());
        return 0;
    }

    void clear() { *this = AppliedIndex(); }

private:
    struct Entry {
        glue::Ref record, number, type, module;
    };
    struct Fields {
        PyObject* number;
        PyObject* type;
        PyObject* module;
    };

    static PyTypeObject* as_type(PyObject* object) { return reinterpret_cast<PyTypeObject*>(object); }
    static bool plain_module(PyObject* module) { return module == Py_None || PyUnicode_CheckExact(module); }

    // A module type in a key: its text, as an exact str. ModuleTypes compares as str does (checked),
    // so two members are equal exactly when their texts are, and an exact str hashes without the
    // enumeration's Python-level __hash__.
    static glue::Ref text_of(PyObject* member) { return glue::check(PyUnicode_FromObject(member)); }

    // The current version tag of a class (0 when it cannot have one, which proves nothing).
    static unsigned int version_of(PyObject* type) {
        if (!PyUnstable_Type_AssignVersionTag(as_type(type))) return 0;
        return as_type(type)->tp_version_tag;
    }

    bool classes_unchanged(PyObject* record_class, PyObject* module_types) const {
        return record_class == record_class_.get() && module_types == module_types_.get() && record_version_ &&
               record_version_ == version_of(record_class) && module_types_version_ &&
               module_types_version_ == version_of(module_types);
    }

    // Where a MigrationFile keeps one field: the offset of its slot, when reading the field through
    // the class is a plain read of that slot (a member descriptor of the class itself, generic
    // attribute access); 0 otherwise.
    static Py_ssize_t slot_offset(PyObject* record_class, glue::Name name) {
        PyObject* descriptor = PyDict_GetItemWithError(as_type(record_class)->tp_dict, glue::interned(name));
        if (!descriptor) {
            if (PyErr_Occurred()) glue::throw_pending();
            return 0;
        }
        if (Py_TYPE(descriptor) != &PyMemberDescr_Type) return 0;
        auto* member = reinterpret_cast<PyMemberDescrObject*>(descriptor);
        if (member->d_common.d_type != as_type(record_class) || member->d_member->type != Py_T_OBJECT_EX) return 0;
        return member->d_member->offset;
    }

    bool learn_classes(PyObject* record_class, PyObject* module_types) {
        clear();
        PyTypeObject* record_type = as_type(record_class);
        if (!PyType_Check(record_class) || !PyType_Check(module_types)) return false;
        if (record_type->tp_getattro != PyObject_GenericGetAttr) return false;
        if (as_type(module_types)->tp_richcompare != PyUnicode_Type.tp_richcompare) return false;
        number_offset_ = slot_offset(record_class, "number");
        type_offset_ = slot_offset(record_class, "type");
        module_offset_ = slot_offset(record_class, "module");
        if (!number_offset_ || !type_offset_ || !module_offset_) return false;
        record_version_ = version_of(record_class);
        module_types_version_ = version_of(module_types);
        if (!record_version_ || !module_types_version_) return false;
        record_class_ = glue::Ref::borrow(record_class);
        module_types_ = glue::Ref::borrow(module_types);
        return true;
    }

    Fields fields_of(PyObject* record) const {
        auto slot = [record](Py_ssize_t offset) {
            return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(record) + offset);
        };
        return {slot(number_offset_), slot(type_offset_), slot(module_offset_)};
    }

    // Whether a record can be indexed: an exact MigrationFile with every field set and plain.
    bool plain_record(PyObject* record) const {
        if (Py_TYPE(record) != as_type(record_class_.get())) return false;
        Fields fields = fields_of(record);
        return fields.number && fields.type && fields.module && PyLong_CheckExact(fields.number) &&
               Py_TYPE(fields.type) == as_type(module_types_.get()) && plain_module(fields.module);
    }

    // Where the first record with the key is (a borrowed int), or null when none has it. Keys are
    // tuples of exact ints and exact str or None: the lookup runs no user code.
    PyObject* first_position(PyObject* key, bool contrib) const {
        PyObject* positions = contrib ? first_positions_with_module_.get() : first_positions_.get();
        PyObject* position = PyDict_GetItemWithError(positions, key);
        if (!position && PyErr_Occurred()) glue::throw_pending();
        return position;
    }

    // Whether the index's answer is the scan's for the list as it is now. The scan stops at the
    // first match, so a "yes" needs the records up to it; a "no" needs all of them.
    bool proven(PyObject* records, PyObject* position) const {
        if (position) return holds(records, static_cast<size_t>(PyLong_AsSsize_t(position)) + 1);
        return static_cast<size_t>(PyList_GET_SIZE(records)) == entries_.size() && holds(records, entries_.size());
    }

    // Whether the first `count` records of the list are, now, exactly the records and fields indexed.
    bool holds(PyObject* records, size_t count) const {
        if (count > entries_.size() || static_cast<size_t>(PyList_GET_SIZE(records)) < count) return false;
        for (size_t position = 0; position < count; ++position) {
            PyObject* record = PyList_GET_ITEM(records, static_cast<Py_ssize_t>(position));
            const Entry& entry = entries_[position];
            if (record != entry.record.get() || Py_TYPE(record) != as_type(record_class_.get())) return false;
            Fields fields = fields_of(record);
            if (fields.number != entry.number.get() || fields.type != entry.type.get() ||
                fields.module != entry.module.get() || Py_TYPE(fields.type) != as_type(module_types_.get())) {
                return false;
            }
        }
        return true;
    }

    // Keeps the position of a key's first record (PyDict_SetDefault's result is borrowed).
    static void keep_first(PyObject* positions, PyObject* key, PyObject* position) {
        if (!PyDict_SetDefault(positions, key, position)) glue::throw_pending();
    }

    // Indexes the current records; false (and nothing indexed) when any of them is not plain.
    bool rebuild(PyObject* records) {
        entries_.clear();
        first_positions_.reset();
        first_positions_with_module_.reset();
        // Dropping the records held may free the last reference to a record's other fields, and
        // their finalisers are user code, which may edit the classes: read no slot unless the
        // classes are still the ones learned.
        if (!classes_unchanged(record_class_.get(), module_types_.get())) return false;
        std::vector<Entry> entries;
        const Py_ssize_t length = PyList_GET_SIZE(records);
        entries.reserve(static_cast<size_t>(length));
        for (Py_ssize_t position = 0; position < length; ++position) {
            PyObject* record = PyList_GET_ITEM(records, position);
            if (!plain_record(record)) return false;
            Fields fields = fields_of(record);
            entries.push_back({glue::Ref::borrow(record), glue::Ref::borrow(fields.number),
                               glue::Ref::borrow(fields.type), glue::Ref::borrow(fields.module)});
        }
        // Nothing below runs Python code that could change the list: keys are tuples of exact
        // ints and exact str or None.
        glue::Ref pairs = glue::check(PyDict_New());
        glue::Ref triples = glue::check(PyDict_New());
        for (size_t position = 0; position < entries.size(); ++position) {
            const Entry& entry = entries[position];
            glue::Ref type = text_of(entry.type.get());
            glue::Ref at = glue::check(PyLong_FromSize_t(position));
            keep_first(pairs.get(), glue::new_tuple({entry.number, type}).get(), at.get());
            keep_first(triples.get(), glue::new_tuple({entry.number, type, entry.module}).get(), at.get());
        }
        entries_ = std::move(entries);
        first_positions_ = std::move(pairs);
        first_positions_with_module_ = std::move(triples);
        return true;
    }

    glue::Ref record_class_, module_types_;
    unsigned int record_version_ = 0, module_types_version_ = 0;
    Py_ssize_t number_offset_ = 0, type_offset_ = 0, module_offset_ = 0;
    std::vector<Entry> entries_;
    glue::Ref first_positions_;              // {(number, type text): first position}
    glue::Ref first_positions_with_module_;  // {(number, type text, module): first position}, for contrib packages
};

}  // namespace runner
