// Includes libpff's public header without its optional libbfio part.
// Debian's libpff-dev advertises the libbfio entry points in its features
// header but does not pull in libbfio's headers; we never use them, so the
// switch is turned off before the main header looks at it.
#pragma once

#include <libpff/features.h>
#undef LIBPFF_HAVE_BFIO
#include <libpff.h>
