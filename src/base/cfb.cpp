/*
 * Reads MS-CFB compound files through libgsf, loaded at run time into a table of function pointers
 * that the macros below route calls through. Any open first needs prepare_compound_files to report
 * success. Each open wraps a stdio or memory input and hands it to open_input, which builds the
 * root storage kept in Impl. entries walks the tree depth-first, while has_stream and read_stream
 * resolve one slash-separated path from the root. GObjects and GErrors are released by the GPtr
 * and ErrorPtr deleters.
 */
#include "base/cfb.h"

#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-memory.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>
#include <gsf/gsf-utils.h>

#include <mutex>

#include "base/native_library.h"

namespace corvel {

namespace {

// libgsf (and the GLib it brings) is opened on first use, not linked: see
// native_library.h. These are the entry points this file calls, the GLib
// ones reached through libgsf's own dependencies.
// clang-format off
#define CORVEL_GSF_ENTRIES(X) \
    X(gsf_init) \
    X(gsf_infile_child_by_index) \
    X(gsf_infile_child_by_name) \
    X(gsf_infile_get_type) \
    X(gsf_infile_msole_get_type) \
    X(gsf_infile_msole_new) \
    X(gsf_infile_name_by_index) \
    X(gsf_infile_num_children) \
    X(gsf_input_get_type) \
    X(gsf_input_memory_get_type) \
    X(gsf_input_memory_new) \
    X(gsf_input_read) \
    X(gsf_input_size) \
    X(gsf_input_stdio_get_type) \
    X(gsf_input_stdio_new) \
    X(g_error_free) \
    X(g_log_set_handler) \
    X(g_malloc) \
    X(g_object_unref) \
    X(g_type_check_instance_cast) \
    X(g_type_check_instance_is_a) \
    X(g_type_class_ref) \
    X(g_time_zone_new_local) \
    X(g_time_zone_unref)
// clang-format on

struct GsfApi {
    // One member per entry point listed above, named with a trailing underscore, which is the name
    // the macros below use.
    CORVEL_GSF_ENTRIES(CORVEL_NATIVE_MEMBER)
};

// Loads the library once, thread-safely through the function-local static; ok() and error on the
// returned table tell whether loading worked.
const NativeTable<GsfApi>& gsf_library() {
    static const NativeTable<GsfApi> table = [] {
        NativeTable<GsfApi> t;
        CORVEL_NATIVE_LOAD(t, "libgsf-1.so.114", CORVEL_GSF_ENTRIES);
        return t;
    }();
    return table;
}

}  // namespace

// From here on each call goes through the table; the readers reach these
// calls only through an open compound file, so the table is filled.
#define gsf_init (gsf_library().api.gsf_init_)
#define gsf_infile_child_by_index (gsf_library().api.gsf_infile_child_by_index_)
#define gsf_infile_child_by_name (gsf_library().api.gsf_infile_child_by_name_)
#define gsf_infile_get_type (gsf_library().api.gsf_infile_get_type_)
#define gsf_infile_msole_get_type (gsf_library().api.gsf_infile_msole_get_type_)
#define gsf_infile_msole_new (gsf_library().api.gsf_infile_msole_new_)
#define gsf_infile_name_by_index (gsf_library().api.gsf_infile_name_by_index_)
#define gsf_infile_num_children (gsf_library().api.gsf_infile_num_children_)
#define gsf_input_get_type (gsf_library().api.gsf_input_get_type_)
#define gsf_input_memory_get_type (gsf_library().api.gsf_input_memory_get_type_)
#define gsf_input_memory_new (gsf_library().api.gsf_input_memory_new_)
#define gsf_input_read (gsf_library().api.gsf_input_read_)
#define gsf_input_size (gsf_library().api.gsf_input_size_)
#define gsf_input_stdio_get_type (gsf_library().api.gsf_input_stdio_get_type_)
#define gsf_input_stdio_new (gsf_library().api.gsf_input_stdio_new_)
#define g_error_free (gsf_library().api.g_error_free_)
#define g_log_set_handler (gsf_library().api.g_log_set_handler_)
#define g_malloc (gsf_library().api.g_malloc_)
#define g_object_unref (gsf_library().api.g_object_unref_)
#define g_type_check_instance_cast (gsf_library().api.g_type_check_instance_cast_)
#define g_type_check_instance_is_a (gsf_library().api.g_type_check_instance_is_a_)
#define g_type_class_ref (gsf_library().api.g_type_class_ref_)
#define g_time_zone_new_local (gsf_library().api.g_time_zone_new_local_)
#define g_time_zone_unref (gsf_library().api.g_time_zone_unref_)

namespace {

// libgsf reports damaged containers through GLib's log as "CRITICAL"
// assertion messages on standard error before returning its error. The
// damage is reported by us as an error of that file; the library's own
// lines would only flood the terminal on a bad batch.
void quiet_library_log() {
    // call_once installs the handlers a single time, even when several threads get here.
    static std::once_flag once;
    std::call_once(once, [] {
        // Some libgsf warnings ("insufficient blocks" for a child of a
        // damaged storage) carry no domain at all, hence the nullptr.
        for (const char* domain : {"libgsf", "libgsf:msole", "GLib-GObject", "GLib",
                                   static_cast<const char*>(nullptr)}) {
            // Sends every listed level of each domain to a handler that drops the message;
            // G_LOG_LEVEL_ERROR is not in the mask.
            g_log_set_handler(
                domain,
                static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING |
                                            G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                            G_LOG_LEVEL_DEBUG),
                [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
        }
    });
}

// Tolerates null, so an empty GPtr is destroyed without calling into the library.
struct GObjectUnref {
    void operator()(void* object) const {
        if (object) g_object_unref(object);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Same null tolerance for GError, so ErrorPtr can wrap a pointer that may be unset.
struct GErrorFree {
    void operator()(GError* e) const {
        if (e) g_error_free(e);
    }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

// Takes ownership of the GError, which is freed on return. Returns its message, or the fallback
// when there is no error or no message.
std::string take_message(GError* raw, std::string_view fallback) {
    ErrorPtr err(raw);
    if (err && err->message) return err->message;
    return std::string(fallback);
}

// A storage is an infile whose child count is non-negative; every other input, and an infile
// reporting a negative count, is treated as a stream.
bool is_storage(GsfInput* input) {
    return GSF_IS_INFILE(input) && gsf_infile_num_children(GSF_INFILE(input)) >= 0;
}

// Appends each child of `dir` and recurses into storages, so every storage is followed at once by
// its descendants; depth counts the storages below the root.
void walk(GsfInfile* dir, const std::string& prefix, std::vector<CfbEntry>& out, int depth) {
    // Directory trees in hostile files can be deep; a real document never
    // nests more than a handful of storages.
    if (depth > 64) return;
    const int n = gsf_infile_num_children(dir);
    for (int i = 0; i < n; ++i) {
        const char* raw_name = gsf_infile_name_by_index(dir, i);
        std::string name = raw_name ? raw_name : "";
        GPtr<GsfInput> child(gsf_infile_child_by_index(dir, i));
        // A child the library cannot open is left out, along with everything beneath it.
        if (!child) continue;
        CfbEntry entry;
        entry.name = name;
        entry.path = prefix.empty() ? name : prefix + "/" + name;
        // Anything that is not a storage is recorded as a stream.
        entry.is_stream = !is_storage(child.get());
        out.push_back(entry);
        if (!entry.is_stream) walk(GSF_INFILE(child.get()), entry.path, out, depth + 1);
    }
}

}  // namespace

// Holds the root storage; the GPtr unrefs it when the CompoundFile is destroyed.
struct CompoundFile::Impl {
    GPtr<GsfInfile> root;
};

CompoundFile::CompoundFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CompoundFile::CompoundFile(CompoundFile&&) noexcept = default;
CompoundFile& CompoundFile::operator=(CompoundFile&&) noexcept = default;
CompoundFile::~CompoundFile() = default;

namespace {
// Parses `input` as a compound file. On failure the GError text, or a fixed fallback, becomes the
// error; on success `make` wraps the root.
Result<CompoundFile> open_input(GPtr<GsfInput> input, auto make) {
    GError* err = nullptr;
    GPtr<GsfInfile> root(gsf_infile_msole_new(input.get(), &err));
    if (!root) return make_error(take_message(err, "not a compound file"));
    // A root can come back with an error set as well; the error is freed and the root kept.
    if (err) g_error_free(err);
    return make(std::move(root));
}
}  // namespace

// The lambda runs once, thread-safely through the static. Every later caller gets its result:
// empty, or the load error. A failed load is therefore never retried.
std::string prepare_compound_files() {
    static const std::string error = [] {
        if (!gsf_library().ok()) return gsf_library().error;
        // Both opens refuse to proceed unless this returned empty, so the table is known to be
        // loaded from here on.
        gsf_init();
        // Held for the life of the process on purpose.
        for (GType type : {GSF_INPUT_STDIO_TYPE, GSF_INPUT_MEMORY_TYPE, GSF_INFILE_MSOLE_TYPE}) {
            g_type_class_ref(type);
        }
        // Creating and dropping the local time zone once has GLib build its cached copy before
        // threads start.
        g_time_zone_unref(g_time_zone_new_local());
        quiet_library_log();
        return std::string();
    }();
    return error;
}

Result<CompoundFile> CompoundFile::open(const std::filesystem::path& path) {
    // An unusable library is reported as ErrorKind::unsupported; the other failures below carry
    // only a message.
    if (std::string error = prepare_compound_files(); !error.empty()) {
        return make_error(ErrorKind::unsupported, std::move(error));
    }
    GError* err = nullptr;
    GPtr<GsfInput> input(gsf_input_stdio_new(path.c_str(), &err));
    if (!input) return make_error(take_message(err, "cannot open file"));
    if (err) g_error_free(err);
    // `make` moves the root into a fresh Impl; open and open_memory pass identical lambdas.
    return open_input(std::move(input), [](GPtr<GsfInfile> root) {
        auto impl = std::make_unique<Impl>();
        impl->root = std::move(root);
        return Result<CompoundFile>(CompoundFile(std::move(impl)));
    });
}

Result<CompoundFile> CompoundFile::open_memory(std::vector<std::uint8_t> bytes) {
    if (std::string error = prepare_compound_files(); !error.empty()) {
        return make_error(ErrorKind::unsupported, std::move(error));
    }
    const std::size_t size = bytes.size();
    // Asks g_malloc for at least one byte, so an empty image still has a buffer to hand over.
    auto* copy = static_cast<guint8*>(g_malloc(size ? size : 1));
    if (size) std::copy(bytes.begin(), bytes.end(), copy);
    // The memory input takes ownership of `copy`.
    GPtr<GsfInput> input(gsf_input_memory_new(copy, static_cast<gsf_off_t>(size), TRUE));
    // No GError is involved here, so the message is fixed.
    if (!input) return make_error("cannot open memory image");
    return open_input(std::move(input), [](GPtr<GsfInfile> root) {
        auto impl = std::make_unique<Impl>();
        impl->root = std::move(root);
        return Result<CompoundFile>(CompoundFile(std::move(impl)));
    });
}

// Starts from the root with an empty prefix, so top-level paths are bare names.
std::vector<CfbEntry> CompoundFile::entries() const {
    std::vector<CfbEntry> out;
    walk(impl_->root.get(), "", out, 0);
    return out;
}

namespace {
// Follows `path` one component at a time from `root`. It returns the final entry, stream or
// storage, or an empty pointer when a component is missing or an earlier one is a stream. E.g.
// "A/B" looks up A in the root, then B in A. An empty path looks up the name "" in the root, and a
// trailing slash looks up "" in the last storage.
GPtr<GsfInput> resolve(GsfInfile* root, std::string_view path) {
    GPtr<GsfInput> current;
    GsfInfile* dir = root;
    std::size_t pos = 0;
    // The loop ends through the break after the last component or through a return; `pos` never
    // passes the end.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        std::string part(path.substr(
            pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
        // Checked on every step: `dir` is null after a component that was not an infile.
        if (!dir || !is_storage(GSF_INPUT(dir))) return {};
        GPtr<GsfInput> child(gsf_infile_child_by_name(dir, part.c_str()));
        if (!child) return {};
        current = std::move(child);
        if (slash == std::string_view::npos) break;
        // `dir` borrows from `current`, which the next step replaces only after the lookup in
        // `dir` has finished.
        dir = GSF_IS_INFILE(current.get()) ? GSF_INFILE(current.get()) : nullptr;
        pos = slash + 1;
    }
    return current;
}
}  // namespace

// True only for an existing entry that is not a storage.
bool CompoundFile::has_stream(std::string_view path) const {
    GPtr<GsfInput> input = resolve(impl_->root.get(), path);
    return input && !is_storage(input.get());
}

// Each failure sets a status and a short reason and leaves data empty. The checks run in this
// order: missing, storage, bad size, over max_size, allocation, read.
CfbStreamRead CompoundFile::read_stream(std::string_view path, std::size_t max_size) const {
    CfbStreamRead result;
    GPtr<GsfInput> input = resolve(impl_->root.get(), path);
    if (!input) {
        result.status = CfbStreamRead::Status::not_found;
        result.reason = "not found";
        return result;
    }
    if (is_storage(input.get())) {
        result.status = CfbStreamRead::Status::open_failed;
        result.reason = "not a stream";
        return result;
    }
    const gsf_off_t size = gsf_input_size(input.get());
    if (size < 0) {
        result.status = CfbStreamRead::Status::read_failed;
        result.reason = "invalid stream size";
        return result;
    }
    // A size equal to max_size is still read.
    if (static_cast<std::uint64_t>(size) > max_size) {
        result.status = CfbStreamRead::Status::too_large;
        result.reason = "stream too large";
        return result;
    }
    // The size comes from the file, so allocation can fail even under max_size; bad_alloc becomes
    // a read failure instead of escaping.
    try {
        result.data.resize(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        result.status = CfbStreamRead::Status::read_failed;
        result.reason = "out of memory";
        return result;
    }
    std::size_t done = 0;
    while (done < result.data.size()) {
        // Reads at most 1 MiB per call; e.g. a 2.5 MiB stream takes three reads of 1, 1 and 0.5
        // MiB.
        const std::size_t chunk = std::min<std::size_t>(result.data.size() - done, 1 << 20);
        if (!gsf_input_read(input.get(), chunk, result.data.data() + done)) {
            result.status = CfbStreamRead::Status::read_failed;
            result.reason = "short read";
            // Partial data is discarded, so a failed read never returns a prefix.
            result.data.clear();
            return result;
        }
        done += chunk;
    }
    return result;
}

}  // namespace corvel
