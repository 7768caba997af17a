// NativePipeline: a capture walked record by record into host-package
// packets, the filter applied on raw frames or on the layer dictionary.
#include "python_helpers.h"

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "capture/pcap_reader.h"
#include "engine/app_layer_mode.h"
#include "engine/native_parser.h"
#include "filter/filter.h"
#include "flows/process_file.h"
#include "flows/record_step.h"
#include "host_export.h"
#include "property_helpers.h"
#include "registrations.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

// Owns its reader (closed until the context is entered); borrows the
// parser's engine and the filter, whose Python objects the constructor's
// keep-alive holds for the pipeline's whole life.
class NativePipeline {
public:
    NativePipeline(std::string path, const NativeParser& parser, const filter::NativeFilter* filter,
                   bool save_raw_bytes, int32_t app_layer_mode)
        : reader_(std::move(path)), walk_(parser.engine, filter, save_raw_bytes, app_layer_mode) {}

    void open() { reader_.open(); }
    // Held records belong to this opening: the next one starts over.
    void close() {
        held_.clear();
        ++closes_;
        reader_.close();
    }

    // The next kept record as a ParsedPacket; "Reader not opened" from the
    // reader when the context was not entered. The end of the records stays
    // the end on every later call until the reader is closed. A filter that
    // keeps little walks much of the file in one call: pending signals are
    // handled between records, and a raising handler ends the call with the
    // reader where it stopped, before a record is kept, so none is lost.
    py::object next() {
        if (!held_.empty()) {
            // Out of the list while it builds: a nested step must not take it too.
            auto again = held_.extract(held_.begin());
            return build(again.key(), std::move(again.mapped()));
        }
        PcapRecord rec;
        for (uint32_t since_check = 0;; ++since_check) {
            if (since_check == flows::kRecordsPerInterruptCheck) {
                since_check = 0;
                check_signals();
            }
            const flows::RecordWalk::Step step = walk_.next(reader_, rec);
            if (step == flows::RecordWalk::Step::end) throw py::stop_iteration();
            if (step == flows::RecordWalk::Step::kept) break;
        }
        // The whole captured frame, whatever save_raw_bytes says; copied out
        // of the mapping, so the packet outlives a close of the reader.
        return build(kept_++, Kept{walk_.dissect(rec), bytes_of(rec.data, rec.caplen), rec.link_type, rec.caplen,
                                   rec.wirelen, rec.timestamp});
    }

private:
    // A kept record, its dissection done, the reader already past it.
    struct Kept {
        NativeParsedPacket packet;
        py::bytes raw;
        uint32_t link_type;
        uint32_t caplen;
        uint32_t wirelen;
        double timestamp;
    };

    // The host constructors run Python code, where a pending Ctrl-C raises.
    // Such an interruption (an exception outside Exception: KeyboardInterrupt,
    // SystemExit, GeneratorExit) holds the record for a later call, so a loop
    // that catches it and goes on misses nothing. Any other error drops it: a
    // record that cannot be exported is not retried forever. The record is a
    // local during the build: Python code run by it may step the pipeline
    // (whose own interrupted builds are held too, all yielded in file order),
    // or close it, which forgets every record of that opening.
    py::object build(uint64_t index, Kept rec) {
        const uint64_t closes = closes_;
        try {
            return build_parsed_packet(rec.packet, rec.raw.ptr(), rec.link_type, rec.caplen, rec.wirelen,
                                       rec.timestamp);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception) && closes == closes_) held_.emplace(index, std::move(rec));
            throw;
        }
    }

    NativePcapReader reader_;
    flows::RecordWalk walk_;
    std::map<uint64_t, Kept> held_;  // by the order the records were kept in
    uint64_t kept_ = 0;
    uint64_t closes_ = 0;
};

std::unique_ptr<NativePipeline> make_pipeline(std::string path, const NativeParser& parser, const py::object& filter,
                                              bool save_raw_bytes, int32_t app_layer_mode) {
    // None or a NativeFilter; any other object fails with the cast error.
    const filter::NativeFilter* native_filter =
        filter.is_none() ? nullptr : &filter.cast<const filter::NativeFilter&>();
    return std::make_unique<NativePipeline>(std::move(path), parser, native_filter, save_raw_bytes, app_layer_mode);
}

py::object enter(py::object self) {
    self.cast<NativePipeline&>().open();
    return self;
}

}  // namespace

void register_pipeline(py::module_& m) {
    py::class_<NativePipeline, std::unique_ptr<NativePipeline>> cls(m, "NativePipeline");
    refuse_use_without_init(cls);
    cls.def(py::init(&make_pipeline), py::arg("path"), py::arg("parser"), py::arg("filter") = py::none(),
            py::arg("save_raw_bytes") = false, py::arg("app_layer_mode") = kAppLayerFull,
            // The engine and the filter are borrowed: their owners live as long as the pipeline.
            py::keep_alive<1, 3>(), py::keep_alive<1, 4>())
        .def("__enter__", &enter)
        .def("__exit__", [](NativePipeline& p, const py::object&, const py::object&, const py::object&) { p.close(); })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &NativePipeline::next);
}

}  // namespace corvilan::bindings
