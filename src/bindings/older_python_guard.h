// Force-included into every bindings unit (see CMakeLists.txt).
//
// The module references three C-API functions that first appeared in
// CPython 3.13. Left as strong references, loading the module under an older
// interpreter fails inside dlopen ("undefined symbol") before the module's
// own version check can run. As weak references the load succeeds, and the
// entry point refuses the interpreter with its version-mismatch ImportError
// before anything could call them. Under 3.13 they bind to the interpreter's
// definitions as usual.
#pragma once
#pragma weak PyThreadState_GetUnchecked
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
