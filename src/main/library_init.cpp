// What each native library needs before threads use it, and why (the
// readers' libraries are set up once a run has found files to read, still
// before its first worker starts; see library_init.h). libgsf, GMime,
// libarchive, libpff and poppler (through its plugin) are not even linked:
// they are opened here, each only when the run's files need it, and their
// set-up lives beside their tables of entry points (base/native_library.h):
//
// - libgsf / GLib / GObject: gsf_init() registers the library's GObject
//   types and its message domain. Registering them lazily from several parse
//   threads at once races inside the type system, so it happens here once.
//   The classes of the types the readers instantiate are created here too
//   (a class is otherwise built by whichever thread makes the first object).
//   GLib itself needs no call (its type system starts on its own since 2.36).
// - poppler-cpp: the message sink lives in plain globals that every document
//   reads; it is installed once here. Its global parameters are created and
//   dropped under the library's own lock.
// - time zones: libarchive (entry times) and GLib (document dates in
//   libgsf) both look up the local zone; the C library's first tzset and
//   GLib's cached local zone are set up here, so the workers only read them.
// - ICU: u_init() loads the common data up front, so the first converter or
//   property lookup on a worker does not race to load it (ICU is thread-safe
//   afterwards as long as each converter stays on one thread, which ours do).
// - libpff and libarchive: no global state; every handle stays on the thread
//   that opened it. libarchive converts names with the process locale, which
//   we never change after start-up (setlocale is not thread-safe).
// - GMime: g_mime_init() registers its GObject types and charset tables.
// - libcurl: opened only for runs that index (its dependencies would
//   slow every start); curl_global_init() then runs here, before threads,
//   as older versions need, and the indexer's own later call only returns
//   the first answer.
// - tesseract runs as an outside program: each one would start a thread per
//   core through OpenMP, so with several workers the machine drowns in
//   threads. OMP_THREAD_LIMIT=1 is set for the children unless the user set
//   it; setenv is only safe before threads read the environment.
#include "main/library_init.h"

#include <unicode/uclean.h>
#include <unicode/utypes.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/archive_library.h"
#include "base/cfb.h"
#include "elastic/http_client.h"
#include "ocr/pdf_text.h"
#include "parser/mime_message.h"
#include "pipeline/formats.h"
#include "pst/libpff_api.h"

namespace corvel {

std::string prepare_process(bool http) {
    // Without TZ the C library looks at /etc/localtime again on every
    // local-time conversion (tens of thousands of stat calls in a run);
    // naming that same file keeps the zone and reads it once.
    if (std::getenv("TZ") == nullptr) ::setenv("TZ", ":/etc/localtime", 0);
    ::tzset();
    UErrorCode status = U_ZERO_ERROR;
    u_init(&status);
    if (U_FAILURE(status)) {
        return std::string("Unicode data could not be loaded: ") + u_errorName(status);
    }
    if (http && !load_http_library().empty()) return "the HTTP library could not be initialised";
    ::setenv("OMP_THREAD_LIMIT", "1", 0);
    return {};
}

void prepare_readers(unsigned libraries) {
    // A library that cannot be opened is not fatal: the files that need it
    // fail with the reason, the rest of the run goes on. Each is opened
    // once; a later call only adds what an earlier one did not ask for.
    if (libraries & kCompoundFileLibrary) (void)prepare_compound_files();
    if (libraries & kMimeLibrary) (void)prepare_mime_library();
    if (libraries & kArchiveLibrary) (void)prepare_archive_library();
    if (libraries & kMailboxLibrary) (void)prepare_pff_library();
    if (libraries & kPdfLibrary) (void)prepare_pdf_library();
}

}  // namespace corvel
