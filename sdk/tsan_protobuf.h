// Read first by every file that sees protobuf's headers, in the
// ThreadSanitizer tree only (see CMakeLists.txt). protobuf's map_field.h
// gives MapFieldBase two more members when __SANITIZE_THREAD__ is set, while
// the system's libprotobuf and our generated code are built without it: the
// two sides would disagree on where every map field's members are. The
// header is read here once with the macro hidden, and its include guard
// keeps that layout for the rest of the file.
#pragma once

#include <cstddef>  // libstdc++ reads its configuration with the macro set

#pragma push_macro("__SANITIZE_THREAD__")
#undef __SANITIZE_THREAD__
#include <google/protobuf/map_field.h>
#pragma pop_macro("__SANITIZE_THREAD__")
