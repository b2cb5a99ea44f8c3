// What becomes of each result a worker sends back: a file's items written
// and their attachments sent out as work of their own, an archive's entries
// chosen and sent, a failure recorded; then the work item is counted off its
// top-level file. The driver decides when a result is taken; this decides
// what it leaves behind. Runs on the driver thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/tempdir.h"
#include "main/config.h"
#include "main/feeder.h"
#include "main/item_writer.h"
#include "main/output_claims.h"
#include "main/progress.h"
#include "main/root_tracker.h"
#include "main/run_outputs.h"
#include "main/supervisor.h"
#include "main/worker.h"
#include "pipeline/fan_out.h"

namespace corvel {

// What the handler works with, all owned by the driver.
struct ResultContext {
    const RunConfig& config;
    RunCounters& counters;
    Progress& progress;
    FailureAccount& account;
    const ResumeState& resume;
    ItemWriter& writer;
    RootTracker& roots;
    Feeder& feeder;
    OutputClaims& claims;
};

class ResultHandler {
public:
    explicit ResultHandler(const ResultContext& context);

    void handle(WorkerMessage message);

    const FanOutCounters& traversal() const { return traversal_; }
    std::uint64_t attachment_tasks() const { return attachment_tasks_; }
    std::uint64_t zip_child_tasks() const { return zip_child_tasks_; }
    std::uint64_t skipped_expanded_limit() const { return skipped_expanded_limit_; }
    // Work items read, wholly or in part.
    std::uint64_t files_read() const { return files_read_; }
    // Mailboxes an interrupt stopped between batches.
    const std::vector<WorkItem>& stopped_mailboxes() const { return stopped_mailboxes_; }
    // Files whose parse ran past the timeout.
    const std::vector<CrashedFile>& timed_out() const { return timed_out_; }

private:
    void on_parsed(ParsedMessage& m);
    void on_batch(PstBatchMessage& m);
    void on_archive(ArchiveExpandedMessage& m);
    void on_failed(FailedMessage& m);
    void write_items(const WorkItem& work, std::vector<ItemRecord>& records,
                     std::uint64_t first_ordinal);
    // Registers the container directory for its children and sends them.
    void queue_children(std::vector<WorkItem>& children, TempDir dir,
                        std::uint64_t& traversal_counter, std::string_view failure);
    void release(const WorkItem& item);
    void terminal(bool advance_bar);
    // "in/mail.zip/a.docx (3 items, 0.41 s)" for the log.
    std::string log_subject(const WorkItem& item, std::uint64_t items);
    bool logs_parsed(const WorkItem& item) const;

    ResultContext c_;
    // Declared before the registry: it outlives it, and deletes what the
    // registry hands it before the run ends.
    DirRemover remover_;
    TempDirRegistry registry_{&remover_};
    SeenContent seen_;
    FanOutLimits limits_;
    FanOutCounters traversal_;
    std::uint64_t attachment_tasks_ = 0, zip_child_tasks_ = 0, skipped_expanded_limit_ = 0;
    std::uint64_t files_read_ = 0;
    std::vector<WorkItem> stopped_mailboxes_;
    std::vector<CrashedFile> timed_out_;
};

}  // namespace corvel
