// Capture file reader (pcap, nanosecond pcap, pcapng).
#include "python_helpers.h"

#include <memory>
#include <string>

#include "capture/pcap_reader.h"
#include "property_helpers.h"
#include "registrations.h"

namespace py = pybind11;

namespace corvilan::bindings {

namespace {

// The record as Python sees it: the bytes are copied out of the mapping, so
// the tuple outlives a close of the reader.
py::tuple record_tuple(const PcapRecord& rec) {
    return py::make_tuple(rec.timestamp, bytes_of(rec.data, rec.caplen), rec.caplen, rec.wirelen, rec.link_type);
}

py::object open_and_return_self(py::object self) {
    self.cast<NativePcapReader&>().open();
    return self;
}

}  // namespace

void register_reader(py::module_& m) {
    py::class_<NativePcapReader, std::unique_ptr<NativePcapReader>> cls(m, "NativePcapReader");
    refuse_use_without_init(cls);
    cls
        .def(py::init<std::string>(), py::arg("path"))
        .def("__iter__", &open_and_return_self)
        .def("__next__",
             [](NativePcapReader& r) {
                 PcapRecord rec;
                 if (!r.next(rec)) throw py::stop_iteration();
                 return record_tuple(rec);
             })
        .def("open", &NativePcapReader::open)
        .def("close", &NativePcapReader::close)
        .def_property_readonly("link_type", &NativePcapReader::link_type,
                               py::return_value_policy::reference_internal)
        .def("__enter__", &open_and_return_self)
        .def("__exit__", [](NativePcapReader& r, const py::object&, const py::object&,
                            const py::object&) { r.close(); });
}

}  // namespace corvilan::bindings
