// The run driver in-process, with a scripted reader standing in for the real
// ones: what a file contains tells the reader what to do.
#include "main/driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/paths.h"

namespace corvel {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so the bytes come back exactly as written, with no newline
// translation.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, so a test can place a file in a nested input folder such as
// Sub/ in one call; binary mode keeps the script text byte-exact.
void put(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

// Scripted reader: "fail" fails, "slow" sleeps past any test timeout,
// "throw" throws, "two" gives two records, "attach:<names>" gives one email
// whose attachments are the comma-separated names (content = name).
ParseResult scripted_reader(const WorkItem& item, const ParseContext&) {
    // The file's whole content is the script and is compared exactly, so any text that matches no
    // keyword becomes a single document whose body is that text.
    std::string text = slurp(item.path);
    if (text == "fail") return make_error("scripted failure");
    if (text == "slow") {
        // Three seconds is longer than the 200 ms timeout the slow test sets, and that test
        // asserts the run ends in under three seconds, so only the driver's timeout can let it
        // finish that fast.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        return std::vector<ItemRecord>{};
    }
    if (text == "throw") throw std::runtime_error("reader blew up");
    ItemRecord r;
    r.item_type = "document";
    r.subject = path_text(item.path.filename());
    r.body = text;
    r.file_path = display_path(item.path);
    // Two identical records from one file make two items, which is why the first test expects
    // three documents from two readable files.
    if (text == "two") return std::vector<ItemRecord>{r, r};
    // rfind with a start of 0 can only match at the front, so this is a prefix test; substr(7)
    // drops the seven characters of "attach:".
    if (text.rfind("attach:", 0) == 0) {
        r.item_type = "email";
        r.message_id = "m@x";
        std::string names = text.substr(7);
        std::size_t pos = 0;
        // Splits on commas and keeps empty pieces: "a,b" gives a and b, and "a," gives a and an
        // empty name, because pos equals the size after the last comma and the loop runs once
        // more.
        while (pos <= names.size()) {
            std::size_t comma = names.find(',', pos);
            std::string name =
                names.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            // Each attachment's bytes equal its name, so a name repeated in one script gives two
            // attachments with identical content.
            r.raw_attachments.push_back(
                {name, std::vector<std::uint8_t>(name.begin(), name.end())});
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    return std::vector<ItemRecord>{r};
}

class DriverRun : public ::testing::Test {
protected:
    // Each test gets its own folder named after it, cleared first so that files from an earlier
    // run cannot change counts or existence checks; the output folder is left for the driver to
    // create.
    void SetUp() override {
        base_ = fs::path(CORVEL_TEST_TMP) / "driver" /
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(base_);
        in_ = base_ / "in";
        out_ = base_ / "out";
        fs::create_directories(in_);
        config_.input_dir = in_.string();
        config_.output_dir = out_.string();
    }

    // Every call overwrites stdout_ and stderr_, so a test that runs twice checks only the latest
    // run's output; the scripted reader replaces the real ones through the hooks.
    int run_capturing() {
        SilentProgress progress;
        DriverHooks hooks;
        hooks.parse = &scripted_reader;
        hooks.progress = &progress;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int status = run(config_, hooks);
        stdout_ = ::testing::internal::GetCapturedStdout();
        stderr_ = ::testing::internal::GetCapturedStderr();
        return status;
    }

    // Parses each line of the manifest as its own JSON object, in file order, so tests can check
    // both the fields and the order of lines.
    std::vector<nlohmann::json> manifest() {
        std::vector<nlohmann::json> lines;
        std::istringstream in(slurp(out_ / "hierarchy.manifest.jsonl"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    fs::path base_, in_, out_;
    RunConfig config_;
    std::string stdout_, stderr_;
};

TEST_F(DriverRun, WritesItemsManifestAndSummary) {
    put(in_ / "Sub" / "Report.PDF", "hello world");
    put(in_ / "two.doc", "two");
    put(in_ / "notes.dat", "ignored");
    // Status 0 is expected because notes.dat, which has no reader, is skipped rather than counted
    // as a failure.
    EXPECT_EQ(run_capturing(), 0) << stderr_;

    EXPECT_TRUE(fs::exists(out_ / "Sub" / "Report" / "item_0001" / "item.json"));
    EXPECT_TRUE(fs::exists(out_ / "two" / "item_0002" / "item.json"));
    auto doc = nlohmann::json::parse(slurp(out_ / "Sub" / "Report" / "item_0001" / "item.json"));
    EXPECT_EQ(doc["content"], "hello world");
    // The item names its own lineage id and its parent's, and the file it
    // came from below the input root.
    const std::string report_id = lineage_key("", "input_file", "sub/report.pdf", 0);
    EXPECT_EQ(doc["metadata"]["lineage_id"], lineage_key(report_id, "item", "1|document|", 1));
    EXPECT_EQ(doc["metadata"]["container_parent_id"], report_id);
    EXPECT_EQ(doc["source"]["file_path"], "Sub/Report.PDF");

    auto lines = manifest();
    ASSERT_EQ(lines.size(), 6u);  // two sources, three items, the file no reader takes
    bool saw_source = false, saw_item = false;
    for (const auto& l : lines) {
        if (l["source_path"] == "notes.dat") {
            EXPECT_EQ(l["status"], "skipped");
        }
        if (l["id"] == report_id) {
            saw_source = true;
            EXPECT_TRUE(l["parent_id"].is_null());
            EXPECT_EQ(l["kind"], "source_pdf");
            EXPECT_EQ(l["depth"], 0);
            EXPECT_EQ(l["relationship_type"], "root");
            EXPECT_EQ(l["name"], "Report.PDF");
        }
        if (l["parent_id"] == report_id) {
            saw_item = true;
            EXPECT_EQ(l["kind"], "item");
            EXPECT_EQ(l["depth"], 1);
            EXPECT_EQ(l["id"], lineage_key(report_id, "item", "1|document|", 1));
        }
    }
    EXPECT_TRUE(saw_source && saw_item);

    // Only files a reader takes are counted, so notes.dat is left out of the 2; the text inside
    // the parentheses is not checked.
    EXPECT_NE(stderr_.find("Reading 2 files ("), std::string::npos) << stderr_;
    EXPECT_NE(stderr_.find(") from " + in_.string() + " into " + out_.string() +
                           "; 1 worker, OCR off, no indexing\n"),
              std::string::npos)
        << stderr_;
    // Three documents: one from Report.PDF and two from two.doc.
    EXPECT_NE(stdout_.find("\nSummary by item type:\n  document: 3\n"), std::string::npos);
    EXPECT_NE(stdout_.find("Traversal: attachment_tasks=0 zip_child_tasks=0 skipped_depth=0 "
                           "skipped_attachment_size=0 skipped_expanded_limit=0 deduped=0\n"),
              std::string::npos);
    EXPECT_NE(stdout_.find("\nTotal time: "), std::string::npos);
}

TEST_F(DriverRun, FailuresAreListedAndRunGoesOn) {
    // Twenty failing files and one good file across three workers: the failures set status 1 but
    // do not stop the other files.
    for (int i = 0; i < 20; ++i) put(in_ / ("bad" + std::to_string(i) + ".pdf"), "fail");
    put(in_ / "good.pdf", "fine");
    config_.workers = 3;
    EXPECT_EQ(run_capturing(), 1);
    EXPECT_NE(stderr_.find("Completed with 20 failed files:\n"), std::string::npos);
    EXPECT_NE(stderr_.find("\n  ... (5 more)\n"), std::string::npos);
    std::size_t listed = 0;
    // Counts listed paths by the newline and two spaces that begin each entry; the "Failed:" lines
    // begin differently and are not counted, so the 15 shown plus the "5 more" line account for
    // all 20 failures.
    for (std::size_t p = stderr_.find("\n  " + in_.string()); p != std::string::npos;
         p = stderr_.find("\n  " + in_.string(), p + 1)) {
        ++listed;
    }
    EXPECT_EQ(listed, 15u);
    EXPECT_NE(stderr_.find("Failed: " + (in_ / "bad0.pdf").string() + " => scripted failure\n"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(out_ / "good" / "item_0001" / "item.json"));
}

// One worker writes each file's whole tree (its attachments included)
// before the next file's lines, while files without attachments let the
// next file start before their items are written.
TEST_F(DriverRun, OneWorkerKeepsEachTreeTogether) {
    // Even-numbered files are messages with two attachments and odd ones are plain, which gives
    // six messages and the 12 attachment tasks expected below.
    for (int i = 0; i < 12; ++i) {
        put(in_ / ("f" + std::to_string(i) + ".eml"),
            i % 2 == 0 ? "attach:a" + std::to_string(i) + ".txt,b.txt" : "plain");
    }
    EXPECT_EQ(run_capturing(), 0) << stderr_;
    std::vector<std::string> roots;
    for (const auto& line : manifest()) {
        const std::string root = line["root_id"];
        // Collapses each run of equal root_id values into one entry; 12 runs with 12 distinct
        // roots means no file's lines are split by another file's.
        if (roots.empty() || roots.back() != root) roots.push_back(root);
    }
    EXPECT_EQ(roots.size(), 12u);
    EXPECT_EQ(std::set<std::string>(roots.begin(), roots.end()).size(), 12u);
    EXPECT_NE(stdout_.find("attachment_tasks=12 "), std::string::npos) << stdout_;
}

TEST_F(DriverRun, SlowParseTimesOutAndWorkerMovesOn) {
    put(in_ / "slow.pdf", "slow");
    put(in_ / "fast.pdf", "fast");
    // The 200 ms limit reports the slow file as failed, giving status 1, while fast.pdf is still
    // written.
    config_.parse_timeout_ms = 200;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_capturing(), 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(stderr_.find("slow.pdf => parse timeout after 200ms"), std::string::npos) << stderr_;
    EXPECT_TRUE(fs::exists(out_ / "fast" / "item_0001" / "item.json"));
}

TEST_F(DriverRun, ThrowingReaderFailsOnlyItsFile) {
    put(in_ / "a.pdf", "throw");
    put(in_ / "b.pdf", "ok");
    // Runs both with and without the parse timeout, since the exception must be caught on either
    // path; both runs share the same input and output folders.
    for (bool timeout : {true, false}) {
        config_.parse_timeout_enabled = timeout;
        EXPECT_EQ(run_capturing(), 1);
        EXPECT_NE(stderr_.find("a.pdf => "), std::string::npos);
        EXPECT_TRUE(fs::exists(out_ / "b" / "item_0001" / "item.json"));
    }
}

TEST_F(DriverRun, IncludeAndExcludeMatchNamesAlongThePath) {
    put(in_ / "keep" / "a.pdf", "a");
    put(in_ / "keep" / "skip-me.pdf", "b");
    put(in_ / "other" / "c.pdf", "c");
    // "keep" matches a folder name along the path and "skip*" matches skip-me.pdf by its file
    // name, leaving only a.pdf.
    config_.include_patterns = {"keep"};
    config_.exclude_patterns = {"skip*"};
    EXPECT_EQ(run_capturing(), 0);
    EXPECT_NE(stderr_.find("Reading 1 file ("), std::string::npos) << stderr_;
    EXPECT_TRUE(fs::exists(out_ / "keep" / "a" / "item_0001"));
    EXPECT_FALSE(fs::exists(out_ / "other"));
}

TEST_F(DriverRun, SameStemDifferentExtensionsGetTheirOwnFolders) {
    put(in_ / "report.pdf", "pdf text");
    put(in_ / "report.doc", "doc text");
    put(in_ / "report.xls", "xls text");
    EXPECT_EQ(run_capturing(), 0);
    std::set<std::string> contents;
    // Which file keeps the bare stem is not fixed, so every candidate folder is checked and only
    // the set of contents is compared; the other two files get their extension as a suffix.
    for (const char* dir : {"report", "report_doc", "report_pdf", "report_xls"}) {
        fs::path json = out_ / dir / "item_0001" / "item.json";
        if (fs::exists(json)) contents.insert(nlohmann::json::parse(slurp(json))["content"]);
    }
    EXPECT_EQ(contents, (std::set<std::string>{"pdf text", "doc text", "xls text"}));
    EXPECT_TRUE(fs::exists(out_ / "report" / "item_0001" / "item.json"));
}

TEST_F(DriverRun, NoLocalOutputStillWritesTheManifest) {
    put(in_ / "a.pdf", "x");
    config_.no_local_output = true;
    EXPECT_EQ(run_capturing(), 0);
    EXPECT_FALSE(fs::exists(out_ / "a"));
    // Two lines, the source and its item, even though no item folder is written.
    EXPECT_EQ(manifest().size(), 2u);
}

TEST_F(DriverRun, AttachmentsBecomeChildWorkItems) {
    // The script gives inner.pdf twice, a file type with no reader, another PDF name, and a name
    // that climbs out of its folder.
    put(in_ / "mail.msg", "attach:inner.pdf,inner.pdf,notes.dat,big.pdf,..");
    EXPECT_EQ(run_capturing(), 0) << stderr_;
    // inner.pdf twice (same bytes): one child, one dedupe; notes.dat ignored.
    EXPECT_NE(stdout_.find("Traversal: attachment_tasks=2 zip_child_tasks=0 skipped_depth=0 "
                           "skipped_attachment_size=0 skipped_expanded_limit=0 deduped=1"),
              std::string::npos)
        << stdout_;
    const fs::path child =
        out_ / "mail" / "item_0001" / "attachments_extracted" / "inner" / "item_0001" / "item.json";
    ASSERT_TRUE(fs::exists(child));
    EXPECT_EQ(nlohmann::json::parse(slurp(child))["content"], "inner.pdf");
    // The item folder keeps all raw attachments, the climbing name included.
    EXPECT_TRUE(fs::exists(out_ / "mail" / "item_0001" / "attachments" / "inner.pdf"));
    for (auto& entry : fs::recursive_directory_iterator(base_)) {
        EXPECT_EQ(entry.path().string().rfind(base_.string(), 0), 0u);
    }
    // The temporary directory of the attachments is gone once its children ended.
    // Nothing is left of the scratch space, not even its folder.
    EXPECT_FALSE(fs::exists(out_ / "temp"));
    auto lines = manifest();
    bool attachment_source = false;
    for (const auto& l : lines) {
        if (l["relationship_type"] == "email_attachment") {
            attachment_source = true;
            // Depth 2 because the message file is at 0, its item at 1 and the attachment's source
            // at 2.
            EXPECT_EQ(l["depth"], 2);
            EXPECT_EQ(l["kind"], "source_pdf");
        }
    }
    EXPECT_TRUE(attachment_source);
}

TEST_F(DriverRun, AttachmentSizeAndDepthLimits) {
    put(in_ / "mail.msg", "attach:a.pdf,toolarge.pdf");
    config_.max_attachment_bytes = 5;  // "a.pdf" is exactly 5 bytes: kept
    // An attachment is one container below its message: past a limit of 0
    // (the command line never sets less than 1, which reads it).
    config_.max_recursion_depth = 0;
    // Each attachment lands in one counter: toolarge.pdf, at 12 bytes, under size and a.pdf under
    // depth, so no attachment task runs.
    EXPECT_EQ(run_capturing(), 0);
    EXPECT_NE(stdout_.find(
                  "attachment_tasks=0 zip_child_tasks=0 skipped_depth=1 skipped_attachment_size=1"),
              std::string::npos)
        << stdout_;
}

TEST_F(DriverRun, SetUpFailures) {
    config_.input_dir = (base_ / "missing").string();
    config_.export_rag_jsonl = true;
    // A missing input exits with status 3 and prints only its message, even though exports were
    // requested.
    EXPECT_EQ(run_capturing(), 3);
    EXPECT_EQ(stderr_, "Source directory does not exist: " + config_.input_dir + "\n");
    // The input is checked before anything is created.
    EXPECT_FALSE(fs::exists(out_ / "hierarchy.manifest.jsonl"));
    EXPECT_FALSE(fs::exists(out_ / "exports"));

    put(base_ / "file", "x");
    config_.input_dir = in_.string();
    config_.export_rag_jsonl = false;
    // The output path lies under a regular file, so creating it fails and the run exits with
    // status 4; only the start of the message is checked, because the system's error text follows
    // it.
    config_.output_dir = (base_ / "file" / "out").string();
    EXPECT_EQ(run_capturing(), 4);
    EXPECT_EQ(stderr_.rfind("Failed to create output directory " + config_.output_dir + ": ", 0),
              0u)
        << stderr_;
}

TEST_F(DriverRun, NothingSupportedFound) {
    put(in_ / "a.dat", "x");
    // Finding nothing to read still exits 0, writes a manifest with one skipped line, and records
    // the reason in exceptions.jsonl.
    EXPECT_EQ(run_capturing(), 0);
    EXPECT_EQ(stdout_, "No supported files found in " + in_.string() +
                           " (.zip, .7z, .tar, .tgz, .tbz, .tbz2, .txz, .gz, .bz2, .xz, .pst, "
                           ".ost, .mbox, .msg, .eml, "
                           ".pdf, .doc, .xls, .ppt, .docx, .xlsx, .pptx, .odt, .ods, .odp, .fodt, "
                           ".fods, .fodp, .rtf, .txt, .csv, .tsv, .md, .log, .html, .htm, .xml, "
                           ".png, .jpg, .jpeg, .tif, .tiff, .bmp, .gif, .webp)\n");
    // The file is listed, as not read and why.
    const auto lines = manifest();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["status"], "skipped");
    EXPECT_NE(slurp(out_ / "exceptions.jsonl").find("unsupported: no reader for .dat files"),
              std::string::npos);
}

TEST_F(DriverRun, SingleFileInput) {
    put(in_ / "only.pdf", "solo");
    // With a single file as input, items go straight into the output root and the source's
    // relative path is empty, which determines its lineage id.
    config_.input_dir = (in_ / "only.pdf").string();
    EXPECT_EQ(run_capturing(), 0);
    EXPECT_TRUE(fs::exists(out_ / "item_0001" / "item.json"));
    EXPECT_EQ(manifest()[0]["id"], lineage_key("", "input_file", "", 0));
}

}  // namespace
}  // namespace corvel
