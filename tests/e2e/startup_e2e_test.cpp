// What a start costs: the readers' libraries (libgsf, GMime, libarchive,
// libpff) and the PDF plugin are opened only when a run has files that need
// them; the plugin is found from the build tree and from the installed
// layout, and a run that cannot find it fails its PDFs alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base64_text.h"
#include "run_binary.h"
#include "scratch_tree.h"
#include "zip_writer.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(CORVEL_SOURCE_DIR) / "tests" / "fixtures";

// The shared objects the run opened, as the system's loader reports them.
struct Opened {
    std::string log;
    // A line "file=<path or name> [0];  needed by ..." names each load.
    bool has(const std::string& library) const {
        for (const std::string& line : lines_of(log)) {
            const std::size_t file = line.find("file=");
            if (file != std::string::npos && line.find(library, file) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

class Startup : public ScratchTree {
protected:
    Startup() : ScratchTree("startup") {}

    Opened run_logging_loads() {
        RunOutput r = run_corvel({"in", "out", "--quiet"}, dir_, {{"LD_DEBUG", "files"}});
        EXPECT_LT(r.status, 2) << r.err;
        return Opened{r.err};
    }

    // Runs `binary` (a copy of the program somewhere else) over in/.
    RunOutput run_copy(const fs::path& binary) {
        const std::string command = "cd '" + dir_.string() + "' && '" + binary.string() +
                                    "' in out --quiet > stdout 2> stderr";
        const int raw = std::system(command.c_str());
        return RunOutput{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir_ / "stdout"),
                         read_file(dir_ / "stderr")};
    }

    // The program and its plugin laid out as an installation under
    // `prefix` (bin/ and lib/corvel/), or without the plugin.
    fs::path install_under(const fs::path& prefix, bool with_plugin) {
        fs::create_directories(prefix / "bin");
        fs::copy_file(CORVEL_BIN, prefix / "bin" / "corvel");
        if (with_plugin) {
            fs::create_directories(prefix / "lib" / "corvel");
            fs::copy_file(fs::path(CORVEL_BIN).parent_path() / "lib" / "corvel" / "corvel-pdf.so",
                          prefix / "lib" / "corvel" / "corvel-pdf.so");
        }
        return prefix / "bin" / "corvel";
    }

    std::string content_of_only_item() {
        for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
            if (entry.path().filename() == "item.json") {
                return nlohmann::json::parse(read_file(entry.path()))["content"];
            }
        }
        return "(no item)";
    }
};

const std::vector<std::string> kReaderLibraries = {"libgsf-1.so",   "libgmime-3.0.so",
                                                   "libarchive.so", "libpff.so",
                                                   "corvel-pdf.so", "libpoppler.so"};

struct LoadCase {
    std::vector<fs::path> files;      // copied into in/
    std::vector<std::string> opened;  // of kReaderLibraries; the others stay closed
};

TEST_F(Startup, ARunOpensOnlyTheLibrariesItsFilesNeed) {
    const fs::path made = dir_ / "made";
    fs::create_directories(made);
    testing::write_zip(made / "pdf_inside.zip",
                       {{"text.pdf", read_file(kFixtures / "ocr" / "text.pdf")}});
    testing::write_zip(made / "text_inside.zip", {{"note.txt", "Copper wire shipment"}});
    // A message whose attachment is a Word 97 document.
    std::ofstream(made / "doc_attached.eml")
        << "From: a@example.com\r\nTo: b@example.com\r\nSubject: memo\r\n"
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
           "--b\r\nContent-Type: text/plain\r\n\r\nSee the memo.\r\n"
           "--b\r\nContent-Type: application/msword\r\n"
           "Content-Disposition: attachment; filename=memo.doc\r\n"
           "Content-Transfer-Encoding: base64\r\n\r\n"
        << testing::base64(read_file(kFixtures / "office" / "office_text.doc"), true)
        << "\r\n--b--\r\n";
    const std::vector<LoadCase> cases = {
        {{}, {}},
        {{kFixtures / "mail" / "outlook_newsletter.rtf"}, {}},
        {{kFixtures / "ocr" / "text.pdf"}, {"corvel-pdf.so", "libpoppler.so"}},
        {{kFixtures / "office" / "office_text.doc"}, {"libgsf-1.so"}},
        {{kFixtures / "office" / "office_text.docx"}, {"libarchive.so", "libgsf-1.so"}},
        // A container opens its own reader's libraries; those of what it
        // holds open as its children turn up.
        {{made / "text_inside.zip"}, {"libarchive.so"}},
        {{fs::path(CORVEL_SOURCE_DIR) / "sample" / "reports" / "bundle.zip"},
         {"libarchive.so", "libgsf-1.so"}},
        {{made / "pdf_inside.zip"}, {"libarchive.so", "corvel-pdf.so", "libpoppler.so"}},
        {{made / "doc_attached.eml"}, {"libgmime-3.0.so", "libgsf-1.so"}},
    };
    for (const LoadCase& c : cases) {
        fs::remove_all(dir_ / "in");
        fs::remove_all(dir_ / "out");
        fs::create_directories(dir_ / "in");
        std::string label;
        for (const fs::path& file : c.files) {
            fs::copy_file(file, dir_ / "in" / file.filename());
            label += file.filename().string() + " ";
        }
        const Opened opened = run_logging_loads();
        for (const std::string& library : kReaderLibraries) {
            const bool wanted =
                std::find(c.opened.begin(), c.opened.end(), library) != c.opened.end();
            EXPECT_EQ(opened.has(library), wanted) << "[" << label << "] " << library;
        }
    }
}

TEST_F(Startup, TheInstalledLayoutFindsThePdfPlugin) {
    fs::copy_file(kFixtures / "ocr" / "text.pdf", dir_ / "in" / "text.pdf");
    RunOutput r = run_copy(install_under(dir_ / "prefix", true));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(content_of_only_item().find("Harbour invoice 4711"), std::string::npos);
}

TEST_F(Startup, WithoutThePdfPluginOnlyPdfsFail) {
    fs::copy_file(kFixtures / "ocr" / "text.pdf", dir_ / "in" / "text.pdf");
    std::ofstream(dir_ / "in" / "note.txt") << "Copper wire shipment";
    RunOutput r = run_copy(install_under(dir_ / "prefix", false));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("text.pdf => the PDF reader could not be loaded: corvel-pdf.so not found"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("note.txt"), std::string::npos) << r.err;
    EXPECT_EQ(content_of_only_item(), "Copper wire shipment");
}

}  // namespace
}  // namespace corvel::e2e
