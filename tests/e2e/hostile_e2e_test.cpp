// Hostile input and a failing machine through the binary: names that need a
// character set, closed pipes, planted settings, outside programs, full
// disks and amplifying files. Fixtures are written here with python3's
// standard library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch directory; python writes its script there as make.py, runs it
// with that directory as the working directory and removes it only after a zero exit status, so
// paths such as in/a.zip in the scripts land under dir_.
class Hostile : public ScratchTree {
protected:
    Hostile() : ScratchTree("hostile") {}
    // Runs a python3 script in the test directory.
    void python(const std::string& script) {
        put("make.py", script);
        const std::string command = "cd '" + dir_.string() + "' && python3 make.py";
        ASSERT_EQ(std::system(command.c_str()), 0) << script;
        fs::remove(dir_ / "make.py");
    }
};

// A stored-entries ZIP writer that takes names as raw bytes and sets the
// UTF-8 flag only when asked, as old tools did.
const std::string kZipWriter = R"(import struct, zlib
def write_zip(path, entries):
    out, central = b'', b''
    for name, data, utf8 in entries:
        flags = 0x800 if utf8 else 0
        crc = zlib.crc32(data)
        local = struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, flags, 0, 0, 0, crc, len(data), len(data), len(name), 0)
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 20, 20, flags, 0, 0, 0, crc, len(data), len(data), len(name), 0, 0, 0, 0, 0, len(out))
        central += name
        out += local + name + data
    end = struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(entries), len(entries), len(central), len(out), 0)
    open(path, 'wb').write(out + central + end)
)";

TEST_F(Hostile, NonAsciiEntryNamesAreKeptWhateverTheLocale) {
    // Names flagged UTF-8, and a name in CP437 without the flag (0x81 is
    // u-umlaut there, and not valid UTF-8 on its own).
    python(kZipWriter + R"(
write_zip('in/names.zip', [('\u00fcmlaut-\u00e4.docx'.encode(), b'one', True),
                           ('\u65e5\u672c.docx'.encode(), b'two', True),
                           (b'plain.docx', b'three', False)])
write_zip('in/old.zip', [(b'\x81ber.docx', b'old tool', False)])
)");
    // Each locale setting, the empty one included, is put in both LC_ALL and LANG and must give
    // the same entry names on disk, so the decoding of names cannot depend on the environment's
    // character set.
    for (const char* locale : {"", "C", "POSIX", "C.UTF-8"}) {
        fs::remove_all(dir_ / "out");
        RunOutput r = run_corvel({"in", "out", "--log-level", "verbose"}, dir_,
                                 {{"LC_ALL", locale}, {"LANG", locale}});
        EXPECT_EQ(r.status, 0) << locale << r.err;
        // Three queued files: the unflagged ASCII name is counted alongside the two flagged UTF-8
        // ones.
        EXPECT_NE(r.err.find("Unzipped: in/names.zip (3 queued files, "), std::string::npos)
            << locale << r.out << r.err;
        EXPECT_NE(r.err.find("Unzipped: in/old.zip (1 queued files, "), std::string::npos) << r.err;
        EXPECT_TRUE(fs::exists(dir_ / "out" / "names" / "\u65e5\u672c")) << locale;
        EXPECT_TRUE(fs::exists(dir_ / "out" / "names" / "\u00fcmlaut-\u00e4")) << locale;
        // The unflagged entry name is expected back as UTF-8 under out/old, decoded from CP437
        // rather than kept as raw bytes.
        EXPECT_TRUE(fs::exists(dir_ / "out" / "old" / "\u00fcber")) << locale;
    }
}

TEST_F(Hostile, EntryWithoutANameIsReported) {
    python(kZipWriter + R"(
write_zip('in/a.zip', [(b'', b'nameless', False), (b'keep.docx', b'kept', False)])
)");
    RunOutput r = run_corvel({"in", "out", "--log-level", "verbose"}, dir_);
    // The nameless entry is the first in the archive and is reported as entry 1, so entries are
    // numbered from one; only keep.docx is queued.
    EXPECT_NE(r.err.find("in/a.zip: zip entry 1 has no name; skipped"), std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.err.find("Unzipped: in/a.zip (1 queued files, "), std::string::npos) << r.err;
}

// Runs corvel with standard output (and, when asked, standard error) on a
// pipe nobody reads, or closed altogether; the exit status.
int run_with_dead_stdout(const std::vector<std::string>& args, const fs::path& cwd, bool closed,
                         bool stderr_too) {
    // Closing the read end straight away leaves a pipe with no reader, so every write the child
    // makes to it fails with EPIPE, or raises SIGPIPE where that signal is not ignored.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    ::close(pipe_fds[0]);  // the reader is gone before the first line
    // The command is built before the fork, so the child only changes directory, rearranges
    // descriptors and execs.
    const CorvelCommand command(args);
    const pid_t pid = fork_or_throw();
    if (pid == 0) {
        // A failed chdir ends the child with 127 before corvel starts; _exit skips the exit
        // handlers and test framework state the child inherited.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        // When closed, descriptor 1 (and 2 when asked) is simply absent in the child; otherwise
        // dup2 points it at the readerless pipe.
        if (closed) {
            ::close(1);
            if (stderr_too) ::close(2);
        } else {
            ::dup2(pipe_fds[1], 1);
            if (stderr_too) ::dup2(pipe_fds[1], 2);
        }
        ::close(pipe_fds[1]);
        command.exec();
    }
    ::close(pipe_fds[1]);
    // Returns the status wait_status reports for the child; -1 only when the pipe could not be
    // made.
    return wait_status(pid);
}

TEST_F(Hostile, ClosedStandardOutputEndsNothing) {
    python(kZipWriter + R"(
for i in range(20):
    write_zip('in/a%02d.zip' % i, [(b'doc%d.docx' % i, b'text %d' % i, False)])
)");
    struct Case {
        bool closed;
        bool stderr_too;
    } cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
    // The four cases cover a readerless pipe and a closed descriptor, each for standard output
    // alone and for both streams.
    for (const Case& c : cases) {
        fs::remove_all(dir_ / "out");
        const int status = run_with_dead_stdout({"in", "out", "--log-level", "verbose"}, dir_,
                                                c.closed, c.stderr_too);
        // Status 0 in every case: losing the consoles must not fail the run.
        EXPECT_EQ(status, 0) << c.closed << c.stderr_too;
        // Each archive, its entry and the entry's item reached the manifest, whole.
        std::istringstream manifest(read_file(dir_ / "out" / "hierarchy.manifest.jsonl"));
        std::size_t lines = 0;
        for (std::string line; std::getline(manifest, line); ++lines) {
            EXPECT_TRUE(nlohmann::json::accept(line)) << line;
        }
        // Twenty archives times three lines each gives 60; any line missing fails the case.
        EXPECT_EQ(lines, 60u) << c.closed << c.stderr_too;
    }
}

// Fake decompressors sit first on PATH and leave a ran-<tool> mark if started; the three inputs
// carry .zip names but contents the run must reject as unparsable ZIPs without handing them to any
// of those programs.
TEST_F(Hostile, ArchivesNeverStartOutsideDecompressors) {
    // Each fake decompressor leaves a mark when started.
    fs::create_directories(dir_ / "bin");
    for (const char* tool : {"lrzip", "lzop", "grzip", "lz4", "gzip", "bzip2", "xz", "zstd"}) {
        put(fs::path("bin") / tool, "#!/bin/sh\ntouch '" + (dir_ / "ran-").string() + tool + "'\n");
        fs::permissions(dir_ / "bin" / tool, fs::perms::owner_all);
    }
    put("in/lrzip.zip", std::string("LRZI\x00\x06", 6) + std::string(64, 'x'));
    put("in/lzop.zip", std::string("\x89LZO\x00\r\n\x1a\n", 9) + std::string(64, 'x'));
    put("in/grzip.zip", std::string("GRZipII\x00\x02\x04:)", 12) + std::string(64, 'x'));
    // Prepending bin makes any lookup of these tool names through PATH find the fakes.
    const std::string path = (dir_ / "bin").string() + ":" + std::getenv("PATH");
    RunOutput r = run_corvel({"in", "out"}, dir_, {{"PATH", path}});
    // Status 1 because the three files fail.
    EXPECT_EQ(r.status, 1) << r.err;
    for (const char* name : {"lrzip", "lzop", "grzip"}) {
        EXPECT_NE(r.err.find(std::string("Failed: in/") + name + ".zip => zip parse error: "),
                  std::string::npos)
            << r.err;
    }
    for (const auto& entry : fs::directory_iterator(dir_)) {
        // rfind with position 0 matches only at the start, so this fails for any file in dir_
        // whose name begins with ran-.
        EXPECT_NE(entry.path().filename().string().rfind("ran-", 0), 0u) << entry.path();
    }
}

TEST_F(Hostile, PlantedDotEnvIsNotTrusted) {
    // A fake tesseract that leaves a mark when started.
    put("bin/tesseract", "#!/bin/sh\ntouch '" + (dir_ / "ran").string() + "'\necho text\n");
    fs::permissions(dir_ / "bin" / "tesseract", fs::perms::owner_all);
    put("in/scan.png", "not really an image");
    fs::create_directories(dir_ / "work");
    // This .env names the fake tesseract; while it is writable by group or others it must be
    // ignored with a warning, so the fake never runs.
    put("work/.env", "CORVEL_TESSERACT_PATH=" + (dir_ / "bin" / "tesseract").string() + "\n");
    // The base mode is 0644; each case adds one write bit, giving 0646 and 0664.
    const auto shared_write = fs::perms::owner_read | fs::perms::owner_write |
                              fs::perms::group_read | fs::perms::others_read;
    struct Case {
        fs::perms perms;
        std::string why;
    } cases[] = {
        {shared_write | fs::perms::others_write, "writable by group or others"},
        {shared_write | fs::perms::group_write, "writable by group or others"},
    };
    for (const Case& c : cases) {
        fs::permissions(dir_ / "work" / ".env", c.perms);
        // The run starts in work so that the .env there is the one found; input and output are
        // therefore given as absolute paths.
        RunOutput r = run_corvel({(dir_ / "in").string(), (dir_ / "out").string(), "--ocr", "on"},
                                 dir_ / "work", {}, {"CORVEL_TESSERACT_PATH"});
        EXPECT_NE(
            r.err.find("Warning: ignoring " + (dir_ / "work" / ".env").string() + ": " + c.why),
            std::string::npos)
            << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "ran"));
    }

    // Owned by us and private: our own variables are taken, others refused.
    // Test hooks and unknown names of our own are refused too: a stray line
    // must not make a production run fault or stall.
    put("work/.env",
        "LD_PRELOAD=/nowhere.so\nBASH_ENV=/nowhere\nCORVEL_OCR_LANG=deu\n"
        "CORVEL_TEST_FAULT_AT_FILE=a.txt\nCORVEL_TEMP_ROOT=/tmp\n");
    put("in/a.txt", "still read");
    // Mode 0600, owned and private, so the file is read and each line is judged on its own.
    fs::permissions(dir_ / "work" / ".env", fs::perms::owner_read | fs::perms::owner_write);
    RunOutput r =
        run_corvel({(dir_ / "in").string(), (dir_ / "out2").string(), "--log-level", "verbose"},
                   dir_ / "work");
    // ocr_lang=deu in the verbose output shows CORVEL_OCR_LANG was taken from the file.
    EXPECT_NE(r.err.find(" ocr_lang=deu "), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // Each of the four refused names gets its own warning.
    for (const char* name :
         {"LD_PRELOAD", "BASH_ENV", "CORVEL_TEST_FAULT_AT_FILE", "CORVEL_TEMP_ROOT"}) {
        EXPECT_NE(r.err.find(std::string("Warning: ignoring ") + name + " in "), std::string::npos)
            << r.err;
    }
}

// An outside program must not outlive the worker process that started it:
// the fake tesseract makes its worker process die under it, then waits.
TEST_F(Hostile, ToolsEndWithACrashedWorker) {
    // The fake records its own pid, aborts its parent, the worker, then execs sleep so that same
    // pid stays alive for 60 seconds unless something ends it.
    const fs::path pid_file = dir_ / "tool.pid";
    put("bin/tesseract", tesseract_standin_prelude() + "echo $$ > '" + pid_file.string() +
                             "'\nkill -ABRT $PPID\nexec sleep 60\n");
    fs::permissions(dir_ / "bin" / "tesseract", fs::perms::owner_all);
    put("in/scan.png", "not really an image");
    RunOutput r = run_corvel({"in", "out", "--ocr", "on"}, dir_,
                             {{"CORVEL_TESSERACT_PATH", (dir_ / "bin" / "tesseract").string()}});
    EXPECT_NE(r.err.find("Failed: in/scan.png => worker crashed (signal 6, SIGABRT)"),
              std::string::npos)
        << r.err;
    const std::string pid_text = read_file(pid_file);
    ASSERT_FALSE(pid_text.empty()) << r.err;
    const pid_t tool = static_cast<pid_t>(std::stol(pid_text));
    // Signal 0 only tests whether the pid still exists; a survivor is killed at once so it does
    // not outlast the test.
    const bool alive = ::kill(tool, 0) == 0;
    if (alive) ::kill(tool, SIGKILL);
    EXPECT_FALSE(alive) << "the tool outlived the run";
}

TEST_F(Hostile, ToolsStartWithACleanEnvironment) {
    put("bin/tesseract",
        tesseract_standin_prelude() + "env > '" + (dir_ / "seen").string() + "'\necho text\n");
    fs::permissions(dir_ / "bin" / "tesseract", fs::perms::owner_all);
    put("in/scan.png", "not really an image");
    RunOutput r = run_corvel({"in", "out", "--ocr", "on"}, dir_,
                             {{"CORVEL_TESSERACT_PATH", (dir_ / "bin" / "tesseract").string()},
                              {"BASH_ENV", "/nowhere"},
                              {"PLANTED_SECRET", "1"},
                              {"LC_CTYPE", "C.UTF-8"},
                              {"OMP_THREAD_LIMIT", "1"}});
    const std::string seen = read_file(dir_ / "seen");
    ASSERT_FALSE(seen.empty()) << r.err;
    std::istringstream lines(seen);
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find('='));
        // Only these names may reach the tool; BASH_ENV and PLANTED_SECRET from the run's
        // environment must be gone, while LC_CTYPE matches the LC_ prefix and OMP_THREAD_LIMIT is
        // named outright.
        const bool allowed = name == "PATH" || name == "HOME" || name == "LANG" ||
                             name.rfind("LC_", 0) == 0 || name == "TMPDIR" ||
                             name == "OMP_THREAD_LIMIT" || name == "TESSDATA_PREFIX" ||
                             // set by the shell running the fake tool
                             name == "PWD" || name == "SHLVL" || name == "_";
        EXPECT_TRUE(allowed) << line;
    }
    // Passed-through variables must keep their values, not only their names.
    EXPECT_NE(seen.find("LC_CTYPE=C.UTF-8\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("OMP_THREAD_LIMIT=1\n"), std::string::npos) << seen;
}

TEST_F(Hostile, UnreadableFilesFailForEveryFormat) {
    const std::vector<std::string> names = {"a.pdf", "b.png", "c.docx", "d.doc",
                                            "e.msg", "f.zip", "g.pst"};
    for (const auto& name : names) {
        put("in/" + name, "some bytes of " + name);
        // With every access bit cleared, opening fails with Permission denied for a reader without
        // elevated rights.
        fs::permissions(dir_ / "in" / name, fs::perms::none);
    }
    const std::string command =
        unprivileged_in(dir_) + std::string(CORVEL_BIN) + " in out >stdout 2>stderr";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = read_file(dir_ / "stderr");
    for (const auto& name : names) {
        // Only the ZIP reader words its failure as zip open error; the other six formats share
        // open error.
        const std::string prefix = name == "f.zip" ? "zip open error" : "open error";
        EXPECT_NE(err.find("Failed: in/" + name + " => " + prefix + ": Permission denied"),
                  std::string::npos)
            << name << "\n"
            << err;
    }
}

TEST_F(Hostile, FullDiskIsAFailure) {
    fs::create_directories(dir_ / "small");
    // A 64 KiB tmpfs needs root; anywhere else the test is skipped.
    if (::geteuid() != 0 ||
        ::mount("tmpfs", (dir_ / "small").c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    // Documents whose item.json files together need more than 64 KiB.
    python(kZipWriter + R"(
for i in range(40):
    write_zip('in/a%02d.zip' % i, [(b'doc%d.docx' % i, (b'%d' % i) * 4000, False)])
)");
    // With index 12 a document holds 8000 bytes, so forty such documents far exceed the 64 KiB
    // mount and the run must meet a full disk.
    RunOutput r = run_corvel({"in", "small/out"}, dir_);
    // The manifest and item.json files are read before the detach below, after which the mount's
    // files can no longer be reached through dir_/small.
    const std::string manifest = read_file(dir_ / "small" / "out" / "hierarchy.manifest.jsonl");
    std::vector<std::string> item_files;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "small" / "out")) {
        if (entry.path().filename() == "item.json") item_files.push_back(read_file(entry.path()));
    }
    ::umount2((dir_ / "small").c_str(), MNT_DETACH);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Either the driver's writing or a worker's unpacking into the output's
    // scratch space meets the full disk first; both stop the feeding.
    const std::regex failed_for_space(
        "Failed: \\S+ => (write error small/out/[^\n]*|zip extract error: )No space left on "
        "device\n");
    EXPECT_TRUE(std::regex_search(r.err, failed_for_space)) << r.err;
    EXPECT_NE(r.err.find("Out of disk space: no new files are started"), std::string::npos);
    // The first and last positions of the phrase differ only when it appears at least twice, so
    // besides the notice that stops new files there must be a second out-of-space message.
    EXPECT_NE(r.err.find("Out of disk space: "), r.err.rfind("Out of disk space: ")) << r.err;
    // No item.json is ever cut short: each one there is whole.
    for (const std::string& text : item_files) {
        EXPECT_TRUE(nlohmann::json::accept(text)) << text.size();
    }
    // Whatever reached the manifest is whole lines.
    std::istringstream lines(manifest);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
}

TEST_F(Hostile, OutputInsideInputIsNotReadBack) {
    python(kZipWriter + R"(
write_zip('in/a.zip', [(b'doc.docx', b'text', False)])
)");
    // Each later run finds the earlier output already in in/out; Reading 1 file on every run shows
    // that output never joins the input count.
    for (int run = 0; run < 3; ++run) {
        RunOutput r = run_corvel({"in", "in/out"}, dir_);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Reading 1 file ("), std::string::npos) << run << r.err;
        EXPECT_NE(r.err.find("Note: the output directory in/out is inside the input; its files "
                             "are left out of the run\n"),
                  std::string::npos)
            << r.err;
    }
    // One directory for both is refused before anything is written.
    for (const char* output : {"in", "in/.", "./in/"}) {
        // Three spellings of the same directory, with a dot, a trailing slash and a leading ./,
        // are all refused with status 3 and nothing else on standard error.
        RunOutput same = run_corvel({"in", output}, dir_);
        EXPECT_EQ(same.status, 3) << same.err;
        EXPECT_EQ(same.err,
                  "The output directory is the input directory (in): choose another output "
                  "directory\n");
    }
    // No manifest in in shows the refusal came before any output was written.
    EXPECT_FALSE(fs::exists(dir_ / "in" / "hierarchy.manifest.jsonl"));
}

TEST_F(Hostile, ArchiveLimitsCountEveryEntryAndShareOneBudget) {
    python(kZipWriter + R"(
write_zip('in/empty.zip', [(b'e%d.docx' % i, b'', False) for i in range(6)])
# Two nested archives of 400 bytes each inside one top-level archive.
write_zip('inner1.zip', [(b'one.docx', b'1' * 400, False)])
write_zip('inner2.zip', [(b'two.docx', b'2' * 400, False)])
write_zip('in/nested.zip', [(b'inner1.zip', open('inner1.zip', 'rb').read(), False),
                            (b'inner2.zip', open('inner2.zip', 'rb').read(), False)])
)");
    // outer is what the top-level archive expands to, its two inner ZIPs; adding 600 leaves room
    // for one inner archive's 400 bytes but not both, since 800 exceeds 600.
    const auto outer = fs::file_size(dir_ / "inner1.zip") + fs::file_size(dir_ / "inner2.zip");
    // Room for the outer archive and one inner one, not both: each alone
    // is far below the limit.
    const std::string budget = std::to_string(outer + 600);
    // Six zero-length entries against a limit of five: entries count even when they expand to
    // nothing.
    RunOutput r = run_corvel(
        {"in", "out", "--max-archive-entries", "5", "--max-expanded-bytes", budget}, dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Failed: in/empty.zip => zip entries 6 exceeded max 5"), std::string::npos)
        << r.err;
    // Whichever inner archive comes second finds the budget spent.
    const bool first = r.err.find("inner1.zip => zip expanded bytes") != std::string::npos;
    const bool second = r.err.find("inner2.zip => zip expanded bytes") != std::string::npos;
    EXPECT_NE(first, second) << r.err;
}

TEST_F(Hostile, WorkerCountHasACeiling) {
    // A hundred thousand workers is refused as a usage error, status 2, with the ceiling named.
    RunOutput r = run_corvel({"in", "out", "--parallel", "100000"}, dir_);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--parallel must be <= 1024"), std::string::npos) << r.err;
}

TEST_F(Hostile, OcrStopsAfterTheMaximumPages) {
    // A fake tesseract that logs each page it is given.
    put("bin/tesseract", tesseract_standin_prelude() + "echo \"$1\" >> '" +
                             (dir_ / "pages").string() + "'\necho words\n");
    fs::permissions(dir_ / "bin" / "tesseract", fs::perms::owner_all);
    // Builds a PDF of five blank pages, with an xref table computed from each object's byte
    // offset, so the fake tool is offered one image per page.
    python(R"(
n = 5
objs = ['<< /Type /Catalog /Pages 2 0 R >>',
        '<< /Type /Pages /Kids [%s] /Count %d >>' % (' '.join('%d 0 R' % (3 + i) for i in range(n)), n)]
objs += ['<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>'] * n
out, offsets = b'%PDF-1.4\n', []
for i, o in enumerate(objs):
    offsets.append(len(out))
    out += b'%d 0 obj\n%s\nendobj\n' % (i + 1, o.encode())
xref = len(out)
out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1)
out += b''.join(b'%010d 00000 n \n' % o for o in offsets)
out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, xref)
open('in/blank.pdf', 'wb').write(out)
)");
    RunOutput r = run_corvel({"in", "out", "--ocr", "on", "--ocr-max-pages", "3"}, dir_,
                             {{"CORVEL_TESSERACT_PATH", (dir_ / "bin" / "tesseract").string()}});
    EXPECT_EQ(r.status, 0) << r.err;
    std::istringstream pages(read_file(dir_ / "pages"));
    int recognised = 0;
    // Each line ending in .png counts as one page handed to the tool; the bool adds as 0 or 1.
    for (std::string line; std::getline(pages, line);) recognised += line.ends_with(".png");
    EXPECT_EQ(recognised, 3);
    const std::string exceptions = read_file(dir_ / "out" / "exceptions.jsonl");
    // The page limit is reported in exceptions.jsonl rather than failing the file, so the run
    // still exits 0.
    EXPECT_NE(exceptions.find("ocr stopped after 3 of 5 pages"), std::string::npos) << exceptions;
}

TEST_F(Hostile, ArchiveEntryNamesNeverLoseAFile) {
    python(kZipWriter + R"(
write_zip('in/twice.zip', [(b'same.docx', b'first', False), (b'same.docx', b'second', False)])
write_zip('in/long.zip', [(b'd' * 300 + b'.docx', b'long', False)])
write_zip('in/temp.zip', [(b'inner/doc.docx', b'deep', False), (b'top.docx', b'top', False)])
)");
    // Duplicate names keep both files, a 300-character name is kept, excluding temp leaves
    // long.zip's entry in place, excluding inner drops one of temp.zip's two entries, and
    // including twice.zip keeps both of its entries.
    struct Case {
        std::vector<std::string> patterns;
        std::string expected;
    } cases[] = {
        {{}, "Unzipped: in/twice.zip (2 queued files, "},
        {{}, "Unzipped: in/long.zip (1 queued files, "},
        // Patterns see the entry's place in its archive, not the scratch
        // copy, which lives under temp/.
        {{"--exclude", "temp"}, "Unzipped: in/long.zip (1 queued files, "},
        {{"--exclude", "inner"}, "Unzipped: in/temp.zip (1 queued files, "},
        {{"--include", "twice.zip"}, "Unzipped: in/twice.zip (2 queued files, "},
    };
    for (const Case& c : cases) {
        // The output is removed before each case so one case's files cannot satisfy the next.
        fs::remove_all(dir_ / "out");
        std::vector<std::string> args = {"in", "out", "--log-level", "verbose"};
        args.insert(args.end(), c.patterns.begin(), c.patterns.end());
        RunOutput r = run_corvel(args, dir_);
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.expected << "\n" << r.err;
        // No exceeded anywhere means no archive limit was reported in any case.
        EXPECT_EQ(r.err.find("exceeded"), std::string::npos) << r.err;
    }
}

TEST_F(Hostile, ControlCharactersInNamesAreShownEscaped) {
    // The file name carries raw ESC and BEL control bytes; each is expected back in the failure
    // line as a backslash-x escape.
    put("in/\x1b]0;owned\x07\x1b[31mred.zip", "not a zip");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed: in/\\x1b]0;owned\\x07\\x1b[31mred.zip => "), std::string::npos)
        << r.err;
    // No raw ESC byte may reach either stream.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST_F(Hostile, AttachmentWithAVeryLongNameIsStillRead) {
    python(R"(
from email.message import EmailMessage
m = EmailMessage()
m['From'] = 'a@example.org'
m['To'] = 'b@example.org'
m['Subject'] = 'long name'
m.set_content('body')
m.add_attachment(b'attached words here', maintype='text', subtype='plain',
                 filename='n' * 300 + '.txt')
open('in/mail.eml', 'wb').write(bytes(m))
)");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    EXPECT_EQ(r.status, 0) << r.err;
    // found turns true once any item.json's content holds the attachment text, wherever the output
    // for its 300-character name landed.
    bool found = false;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
        if (entry.path().filename() != "item.json") continue;
        const auto item = nlohmann::json::parse(read_file(entry.path()));
        found = found ||
                item["content"].get<std::string>().find("attached words here") != std::string::npos;
    }
    EXPECT_TRUE(found) << r.out << r.err;
}

}  // namespace
}  // namespace corvel::e2e
