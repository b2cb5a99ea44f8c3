/*
 * Maps each ErrorKind to the word written for a failure of that kind, spelled as its enumerator.
 */
#include "base/result.h"

namespace corvel {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::corrupt:
            return "corrupt";
        case ErrorKind::unsupported:
            return "unsupported";
        case ErrorKind::encrypted:
            return "encrypted";
        case ErrorKind::limit:
            return "limit";
        case ErrorKind::no_space:
            return "no_space";
        case ErrorKind::io:
            return "io";
        case ErrorKind::interrupted:
            return "interrupted";
        case ErrorKind::timeout:
            return "timeout";
        case ErrorKind::ocr:
            return "ocr";
        case ErrorKind::index:
            return "index";
        case ErrorKind::crashed:
            return "crashed";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer; it then
    // reads as corrupt.
    return "corrupt";
}

}  // namespace corvel
