// PDFs and images through the binary with OCR on and off, a missing
// tesseract, and tools shipped in a deps folder beside the executable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "ocr/ocr_tools.h"
#include "run_binary.h"
#include "scratch_tree.h"

namespace corvel::e2e {
namespace {

namespace fs = std::filesystem;

fs::path ocr_fixture(const std::string& name) {
    return fs::path(CORVEL_SOURCE_DIR) / "tests" / "fixtures" / "ocr" / name;
}

class Ocr : public ScratchTree {
protected:
    Ocr() : ScratchTree("ocr-e2e") {}
    void add(const std::string& fixture, const std::string& to) {
        fs::create_directories((dir_ / "in" / to).parent_path());
        fs::copy_file(ocr_fixture(fixture), dir_ / "in" / to);
    }
    // A stand-in tesseract that logs its first argument to `starts` each
    // time it starts and recognises `text` on every page.
    fs::path logging_tesseract(const std::string& text) {
        put("tesseract", tesseract_standin_prelude() + "echo \"$1\" >> \"" +
                             (dir_ / "starts").string() + "\"\necho " + text + "\n");
        fs::permissions(dir_ / "tesseract", fs::perms::owner_all);
        return dir_ / "tesseract";
    }
    nlohmann::json item(const std::string& stem) {
        return nlohmann::json::parse(read_file(dir_ / "out" / stem / "item_0001" / "item.json"));
    }
};

TEST_F(Ocr, OnRecognisesImagesAndScansOnceAndCleansUp) {
    add("scan.png", "letter.png");
    add("scan.png", "copies/Letter Copy.PNG");
    add("scan.pdf", "scanned.pdf");
    RunOutput r = run_corvel({"in", "out", "--ocr", "on", "--parallel", "1"}, dir_, {},
                             {"ELASTIC_URL", "ELASTIC_INDEX", "CORVEL_OCR_LANG",
                              "CORVEL_TESSERACT_PATH", "CORVEL_PDFTOPPM_PATH"});
    ASSERT_EQ(r.status, 0) << r.err;

    auto letter = item("letter");
    EXPECT_NE(letter["content"].get<std::string>().find("Harbour invoice 4711"), std::string::npos)
        << letter.dump(2);
    EXPECT_TRUE(letter["metadata"]["ocr_applied"].get<bool>());
    auto copy = item("copies/Letter Copy");
    EXPECT_EQ(copy["content"], letter["content"]);
    EXPECT_TRUE(copy["metadata"]["ocr_applied"].get<bool>());

    auto scanned = item("scanned");
    EXPECT_EQ(scanned["content"], "Harbour invoice 4711\n\nCopper wire shipment");
    EXPECT_TRUE(scanned["metadata"]["ocr_applied"].get<bool>());

    // Page images live in the output's temp/ only while a PDF is being
    // recognised; the working directory is never written to.
    EXPECT_FALSE(fs::exists(dir_ / "temp"));
    if (fs::exists(dir_ / "out" / "temp")) {
        EXPECT_TRUE(fs::is_empty(dir_ / "out" / "temp"));
    }
}

TEST_F(Ocr, IdenticalFilesAreRecognisedOncePerRun) {
    // A stand-in tesseract that logs each start: the probe, then one run per
    // distinct file content.
    const fs::path tool = logging_tesseract("recognised");
    add("scan.png", "a/one.png");
    add("scan.png", "b/two.jpg");
    add("scan.png", "c/three.tif");
    add("blank.png", "d/other.png");
    RunOutput r = run_corvel({"in", "out", "--ocr", "on", "--parallel", "2"}, dir_,
                             {{"CORVEL_TESSERACT_PATH", tool.string()}});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* stem : {"a/one", "b/two", "c/three", "d/other"}) {
        EXPECT_EQ(item(stem)["content"], "recognised\n") << stem;
        EXPECT_TRUE(item(stem)["metadata"]["ocr_applied"].get<bool>()) << stem;
    }
    const std::vector<std::string> lines = lines_of(read_file(dir_ / "starts"));
    // Two workers may both miss on the same content at the same moment; that
    // costs at most one extra run per worker.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_LE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "--version");
}

TEST_F(Ocr, AutoRecognisesOnlyPagesWithoutText) {
    // The stand-in tesseract logs each start. A PDF whose pages all have a
    // text layer starts nothing; in a PDF with one scanned page only that
    // page is recognised and the other keeps its text layer; an image is
    // recognised as with `on`.
    const fs::path tool = logging_tesseract("recognised page");
    add("text.pdf", "typed.pdf");
    RunOutput typed = run_corvel({"in", "out", "--ocr", "auto"}, dir_,
                                 {{"CORVEL_TESSERACT_PATH", tool.string()}});
    ASSERT_EQ(typed.status, 0) << typed.err;
    EXPECT_FALSE(fs::exists(dir_ / "starts")) << read_file(dir_ / "starts");
    auto text_layer = item("typed");
    EXPECT_NE(text_layer["content"].get<std::string>().find("Copper wire shipment"),
              std::string::npos);
    EXPECT_FALSE(text_layer["metadata"]["ocr_applied"].get<bool>());

    fs::remove_all(dir_ / "in");
    fs::remove_all(dir_ / "out");
    fs::create_directories(dir_ / "in");
    add("mixed.pdf", "mixed.pdf");
    add("scan.png", "letter.png");
    RunOutput mixed = run_corvel({"in", "out", "--ocr", "auto", "--parallel", "1"}, dir_,
                                 {{"CORVEL_TESSERACT_PATH", tool.string()}});
    ASSERT_EQ(mixed.status, 0) << mixed.err;
    auto both = item("mixed");
    const std::string content = both["content"].get<std::string>();
    const std::size_t layer = content.find("Harbour invoice 4711");
    const std::size_t recognised = content.find("recognised page");
    ASSERT_NE(layer, std::string::npos) << content;
    ASSERT_NE(recognised, std::string::npos) << content;
    EXPECT_LT(layer, content.find('\f')) << content;
    EXPECT_GT(recognised, content.find('\f')) << content;
    EXPECT_TRUE(both["metadata"]["ocr_applied"].get<bool>());
    EXPECT_EQ(item("letter")["content"], "recognised page\n");

    const std::vector<std::string> lines = lines_of(read_file(dir_ / "starts"));
    // The probe, one page of the PDF, the image.
    ASSERT_EQ(lines.size(), 3u) << read_file(dir_ / "starts");
    EXPECT_EQ(lines[0], "--version");
}

TEST_F(Ocr, OffLeavesImagesEmptyAndKeepsPdfTextLayer) {
    add("scan.png", "letter.png");
    add("text.pdf", "typed.pdf");
    RunOutput r = run_corvel({"in", "out"}, dir_);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(item("letter")["content"], "");
    EXPECT_FALSE(item("letter")["metadata"]["ocr_applied"].get<bool>());
    EXPECT_NE(item("typed")["content"].get<std::string>().find("Copper wire shipment"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "temp"));
}

// A PDF locked with a password is listed as encrypted whatever the OCR
// setting; no worker dies on it.
TEST_F(Ocr, LockedPdfIsListedAsEncrypted) {
    fs::create_directories(dir_ / "in");
    fs::copy_file(fs::path(CORVEL_SOURCE_DIR) / "tests/fixtures/fidelity/locked.pdf",
                  dir_ / "in/locked.pdf");
    for (const char* mode : {"off", "on", "auto"}) {
        fs::remove_all(dir_ / "out");
        RunOutput r = run_corvel({"in", "out", "--ocr", mode}, dir_);
        ASSERT_EQ(r.status, 0) << mode << ": " << r.err;
        const auto line = nlohmann::json::parse(read_file(dir_ / "out/exceptions.jsonl"));
        EXPECT_EQ(line["reasons"], nlohmann::json::array({"encrypted: password required"})) << mode;
    }
}

// A run asked to recognise text checks its tools and languages before it
// reads a file: nothing it cannot do passes as an empty result.
TEST_F(Ocr, MissingToolOrLanguageStopsBeforeTheRun) {
    add("scan.png", "letter.png");
    put("bin/tesseract", tesseract_standin_prelude("eng osd") + "echo text\n");
    fs::permissions(dir_ / "bin" / "tesseract", fs::perms::owner_all);
    const std::string standin = (dir_ / "bin" / "tesseract").string();
    const std::string missing = (dir_ / "no-such-tesseract").string();
    struct Case {
        std::vector<std::string> options;
        std::string tesseract;
        std::string message;
    } cases[] = {
        {{"--ocr", "on"},
         missing,
         "OCR preflight check failed: tesseract cannot be started (" + missing +
             ": No such file or directory): install the Debian packages tesseract-ocr and "
             "tesseract-ocr-eng, or name the program in CORVEL_TESSERACT_PATH\n"},
        {{"--ocr", "auto", "--ocr-lang", "eng+deu"},
         standin,
         "OCR preflight check failed: tesseract has no language data for deu (--ocr-lang "
         "eng+deu): install the Debian package tesseract-ocr-deu, or put the .traineddata "
         "files in the directory TESSDATA_PREFIX names\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"in", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunOutput r = run_corvel(args, dir_, {{"CORVEL_TESSERACT_PATH", c.tesseract}});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(fs::exists(dir_ / "out")) << "nothing is read or written before the check";
    }
    // Without OCR the tools are not asked for, and a PDF keeps the text it has.
    add("text.pdf", "typed.pdf");
    std::ofstream(dir_ / "in" / "broken.pdf") << "%PDF-1.4 truncated";
    RunOutput off = run_corvel({"in", "out"}, dir_, {{"CORVEL_TESSERACT_PATH", missing}});
    EXPECT_EQ(off.status, 0) << off.err;
    EXPECT_NE(item("typed")["content"].get<std::string>().find("Harbour invoice 4711"),
              std::string::npos);
    EXPECT_EQ(item("broken")["content"], "");
    EXPECT_EQ(off.err.find("pdf"), std::string::npos)
        << off.err;  // nothing from the PDF library leaks out
}

TEST_F(Ocr, ToolsInDepsFolderBesideTheExecutable) {
    // A copy of the program with its own deps folder and a stand-in tesseract
    // that reports what it was given.
    const fs::path app = dir_ / "app";
    fs::create_directories(app / "deps" / "bin");
    fs::create_directories(app / "deps" / "tessdata");
    fs::copy_file(CORVEL_BIN, app / "corvel");
    {
        std::ofstream script(app / "deps" / "bin" / "tesseract");
        script << tesseract_standin_prelude("deu")
               << "echo \"deps tesseract $2 $3 $4\"\necho \"tessdata=$TESSDATA_PREFIX\"\n"
                  "echo \"path=${PATH%%:*}\"\n";
    }
    fs::permissions(app / "deps" / "bin" / "tesseract", fs::perms::owner_all);
    add("scan.png", "letter.png");

    ::unsetenv("TESSDATA_PREFIX");
    ::unsetenv("CORVEL_TESSERACT_PATH");
    auto r = ocr::run_tool(ocr::ToolCommand{
        (app / "corvel").string(),
        {(dir_ / "in").string(), (dir_ / "out").string(), "--ocr", "on", "--ocr-lang", "deu"},
        {}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->success) << r->err;
    EXPECT_EQ(item("letter")["content"],
              "deps tesseract stdout -l deu\ntessdata=" + (app / "deps" / "tessdata").string() +
                  "\npath=" + (app / "deps" / "bin").string() + "\n");
}

}  // namespace
}  // namespace corvel::e2e
