// Registration steps of the _zantic module body and the argument helpers they share.
#pragma once

#include "python/_zantic/file_wrapper.hpp"

#include <pybind11/pybind11.h>

#include <cstdio>
#include <stdexcept>

namespace zantic::bindings {

// Class arguments arrive as pointers so that None reaches the binding as null
// instead of being refused by overload matching. A null object raises
// RuntimeError with an empty message; otherwise the object is returned.
template <typename T> T& deref(T* object) {
    if (object == nullptr)
        throw std::runtime_error("");
    return *object;
}

// The open stream of a handle, never null: None raises RuntimeError with an
// empty message, a closed handle raises ValueError, so no library call and no
// C runtime call ever sees a null stream.
FILE* stream_of(FILEWrapper* wrapper);

// Module body steps, called in this order after FILEWrapper and its functions.
void bind_enums(pybind11::module_& m);          // the seven enumerations
void bind_headers(pybind11::module_& m);        // FileHeader, BlockHeader, ThumbnailParams
void bind_core_functions(pybind11::module_& m); // translate_result ... version
void bind_blocks(pybind11::module_& m);         // metadata, thumbnail and G-code blocks
void bind_binarizer(pybind11::module_& m);      // BinarizerCompression, BinarizerConfig, BinaryData, Binarizer
void bind_convert(pybind11::module_& m);        // get_config and the two conversions

} // namespace zantic::bindings
