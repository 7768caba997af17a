/*
 * Turns flow statistics into Python dicts through the CPython C API, with StatsKeys holding every
 * key string interned once. The constructor builds the keys and a template dict of the statistics
 * columns, all set to None. stats_dict copies that template and fills it from one ArrayStats.
 * features_dict nests a stats_dict for each present feature block, then adds the count, byte,
 * ratio and duration entries. put takes ownership of each new value it is given.
 */
#include "python_helpers.h"

#include "stats_dicts.h"

namespace py = pybind11;

namespace corvilan::bindings {

using namespace flows;

namespace {

// PyUnicode_InternFromString returns a new reference, which the py::object takes over.
py::object interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(s);
}

// Stores a new reference under key; the value is released either way.
void put(const py::dict& d, const py::object& key, PyObject* value) {
    // A null value means the conversion failed and left a Python error set.
    if (!value) throw py::error_already_set();
    int rc = PyDict_SetItem(d.ptr(), key.ptr(), value);
    // The value is released before rc is checked, so a failed store does not leak it.
    Py_DECREF(value);
    if (rc != 0) throw py::error_already_set();
}

PyObject* as_int(int64_t v) { return PyLong_FromLongLong(v); }
PyObject* as_float(double v) { return PyFloat_FromDouble(v); }

}  // namespace

StatsKeys::StatsKeys()
    : packet_count_(interned("packet_count")),
      total_bytes_(interned("total_bytes")),
      pkt_ratio_(interned("up_down_pkt_ratio")),
      byte_ratio_(interned("up_down_byte_ratio")),
      duration_(interned("duration")) {
    // Keys enter the template in column order, and the copies in stats_dict keep that order.
    for (size_t c = 0; c < kStatsColumns; ++c) {
        stat_keys_[c] = interned(kStatsKeys[c]);
        if (PyDict_SetItem(stats_template_.ptr(), stat_keys_[c].ptr(), Py_None) != 0) throw py::error_already_set();
    }
    // An empty features object is passed only to read each block's key.
    NativeFlowFeatures none;
    FeatureBlock blocks[kFeatureBlocks];
    feature_blocks(none, blocks);
    for (size_t b = 0; b < kFeatureBlocks; ++b) block_keys_[b] = interned(blocks[b].key);
}

py::dict StatsKeys::stats_dict(const ArrayStats& s) const {
    double row[kStatsColumns];
    stats_row(s, row);
    const int64_t counts[3] = {s.n_up, s.n_dn, s.n};  // in kStatsCountColumns order
    size_t next_count = 0;
    PyObject* copy = PyDict_Copy(stats_template_.ptr());
    if (!copy) throw py::error_already_set();
    py::dict d = py::reinterpret_steal<py::dict>(copy);
    for (size_t c = 0; c < kStatsColumns; ++c) {
        // The count columns are matched in ascending order: each one takes the next int from
        // counts, and every other column takes its double from row.
        if (next_count < 3 && c == kStatsCountColumns[next_count])
            put(d, stat_keys_[c], as_int(counts[next_count++]));
        else
            put(d, stat_keys_[c], as_float(row[c]));
    }
    return d;
}

py::dict StatsKeys::features_dict(const NativeFlowFeatures& f) const {
    FeatureBlock blocks[kFeatureBlocks];
    feature_blocks(f, blocks);
    py::dict d;
    for (size_t b = 0; b < kFeatureBlocks; ++b)
        if (blocks[b].present) put(d, block_keys_[b], stats_dict(*blocks[b].stats).release().ptr());
    if (f.has_packet_lengths) {
        const ArrayStats& p = f.packet_lengths;
        put(d, packet_count_, as_int(p.n));
        // Truncated toward zero into an exact Python int, whatever its size.
        put(d, total_bytes_, PyLong_FromDouble(p.total));
        put(d, pkt_ratio_, as_float(up_down_packet_ratio(p)));
        put(d, byte_ratio_, as_float(up_down_byte_ratio(p)));
    } else {
        put(d, packet_count_, as_int(f.packet_count));
        put(d, total_bytes_, as_int(f.total_bytes));
        put(d, pkt_ratio_, as_float(0.0));
        put(d, byte_ratio_, as_float(0.0));
    }
    put(d, duration_, as_float(feature_duration(f)));
    return d;
}

}  // namespace corvilan::bindings
