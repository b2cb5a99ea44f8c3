// The shard plan (by bytes) and --shard auto under each scheduler's
// variables.
#include "main/shard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>

#include "base/mailbox_part.h"
#include "main/config.h"
#include "main/scheduler_shard.h"

namespace corvel {
namespace {

using Env = std::map<std::string, std::string>;

// Makes a 40-digit lowercase hex id from n times 2654435761 in 64-bit arithmetic; the multiplier
// is odd, so distinct small n give distinct ids.
std::string id_of(int n) { return fmt::format("{:040x}", n * 2654435761ULL); }

// Sums the bytes each shard receives under a plan. Plan entries are shard numbers from 1 to count,
// hence the minus one, and at() throws if a plan names a shard beyond count.
std::vector<std::uint64_t> loads(const std::vector<ShardCandidate>& files,
                                 const std::vector<std::uint64_t>& plan, std::uint64_t count) {
    std::vector<std::uint64_t> bytes(count, 0);
    for (std::size_t i = 0; i < files.size(); ++i) bytes.at(plan[i] - 1) += files[i].bytes;
    return bytes;
}

TEST(ShardPlan, EveryFileOnExactlyOneShardWhateverTheOrderOfDiscovery) {
    std::vector<ShardCandidate> files;
    std::mt19937 random(7);
    // Sizes below 5 MB from a fixed seed, so every run plans the same files.
    for (int i = 0; i < 300; ++i) files.push_back({id_of(i), random() % 5'000'000});
    files.push_back({id_of(300), 0});  // size unreadable
    files.push_back({id_of(301), 0});
    // The counts run from a single shard to 1000, more than the 302 files, where most shards stay
    // empty.
    for (std::uint64_t count : {1u, 2u, 3u, 8u, 1000u}) {
        SCOPED_TRACE(count);
        const auto plan = plan_shards(files, count);
        ASSERT_EQ(plan.size(), files.size());
        std::map<std::string, std::uint64_t> by_id;
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Shard numbers are 1-based: a plan entry of 0, or one above count, fails.
            EXPECT_GE(plan[i], 1u);
            EXPECT_LE(plan[i], count);
            by_id[files[i].id] = plan[i];
        }
        // Another machine walks the tree in another order: same plan.
        std::vector<ShardCandidate> shuffled = files;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        // The shuffle draws on the same generator, so the order differs from the first one but is
        // the same on every run; each id must land where it did before.
        const auto again = plan_shards(shuffled, count);
        for (std::size_t i = 0; i < shuffled.size(); ++i) {
            EXPECT_EQ(again[i], by_id[shuffled[i].id]) << shuffled[i].id;
        }
    }
}

TEST(ShardPlan, BalancesBytesNotFiles) {
    struct Case {
        std::vector<std::uint64_t> sizes;
        std::uint64_t count;
        std::vector<std::uint64_t> expected;  // shard of each file
    } cases[] = {
        // Largest first, each to the lightest shard (ties to the lowest).
        {{100'000'000, 60'000'000, 50'000'000, 10'000'000}, 2, {1, 2, 2, 1}},
        // One large file alone; the small ones fill the others.
        {{90'000'000, 30'000'000, 30'000'000, 30'000'000}, 2, {1, 2, 2, 2}},
        // More shards than files: one file each, the last shards idle.
        {{5, 10, 7}, 8, {3, 1, 2}},
        // Empty files still spread (each weighs the per-file overhead).
        {{0, 0, 0, 0}, 2, {1, 2, 1, 2}},
        {{123, 456}, 1, {1, 1}},
    };
    // First case traced: 100 MB goes to shard 1, 60 MB to the empty shard 2, 50 MB to shard 2
    // again since 60 < 100, and 10 MB to shard 1 since 100 < 110, giving {1, 2, 2, 1} in input
    // order. In the third case, 10 goes to shard 1, 7 to shard 2 and 5 to shard 3, reported as {3,
    // 1, 2}.
    for (const Case& c : cases) {
        std::vector<ShardCandidate> files;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            files.push_back({id_of(static_cast<int>(i)), c.sizes[i]});
        EXPECT_EQ(plan_shards(files, c.count), c.expected)
            << ::testing::PrintToString(c.sizes) << " over " << c.count;
    }
}

TEST(ShardPlan, NoShardFarAboveTheMeanWhenNoFileIsLarge) {
    // One mailbox of a third of a shard's mean and a thousand small files:
    // greedy largest-first stays within the largest file of the mean.
    std::vector<ShardCandidate> files = {{id_of(0), 40'000'000}};
    std::mt19937 random(11);
    for (int i = 1; i <= 1000; ++i) files.push_back({id_of(i), 20'000 + random() % 600'000});
    const std::uint64_t total =
        std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                        [](std::uint64_t sum, const ShardCandidate& f) { return sum + f.bytes; });
    // The mailbox plus 1,000 files averaging about 320 KB make roughly 360 MB. That puts the mean
    // near 120 MB for 3 shards and 45 MB for 8, where the 40 MB mailbox alone nearly fills a
    // shard. Every shard must still fall between half and one and a half times the mean.
    for (std::uint64_t count : {3u, 8u}) {
        const auto bytes = loads(files, plan_shards(files, count), count);
        const double mean = static_cast<double>(total) / static_cast<double>(count);
        for (std::uint64_t b : bytes) {
            EXPECT_LE(static_cast<double>(b), 1.5 * mean) << count;
            EXPECT_GE(static_cast<double>(b), 0.5 * mean) << count;
        }
    }
}

TEST(ShardPlan, HugeCountsNeedNoTable) {
    const std::vector<ShardCandidate> files = {{id_of(1), 10}, {id_of(2), 20}};
    // UINT64_MAX shards must work, with nothing sized by the count. The 20-byte file goes first,
    // to shard 1, and the 10-byte one to shard 2. An empty file list gives an empty plan.
    EXPECT_EQ(plan_shards(files, UINT64_MAX), (std::vector<std::uint64_t>{2, 1}));
    EXPECT_TRUE(plan_shards({}, 5).empty());
}

// A large mailbox cut into parts weighed like files: no shard gets two
// parts of it while another has none, and a tree of one 40 GB mailbox and
// small files spreads evenly, which it could not whole.
TEST(ShardPlan, PartsOfOneMailboxGoToDifferentShards) {
    constexpr std::uint64_t kMailbox = 40'000'000'000ULL;
    for (std::uint64_t count : {2u, 3u, 8u}) {
        SCOPED_TRACE(count);
        // 40 GB over 2 GiB is about 18.6 pieces, more than any count tried here, and the assertion
        // holds the parts to the shard count.
        const std::uint64_t parts = mailbox_parts(kMailbox, 2ULL << 30, count);
        ASSERT_EQ(parts, count);
        std::vector<ShardCandidate> files;
        for (std::uint64_t j = 1; j <= parts; ++j) {
            // Each part is named '<mailbox id>:<j>', carries an even share of the bytes, and names
            // the mailbox id as its group.
            files.push_back({fmt::format("{}:{}", id_of(0), j), kMailbox / parts, id_of(0)});
        }
        std::mt19937 random(3);
        for (int i = 1; i <= 200; ++i) files.push_back({id_of(i), random() % 50'000'000});
        const auto plan = plan_shards(files, count);
        std::set<std::uint64_t> shards_of_parts;
        // The parts come first in the list, so the first entries of the plan are their shards; as
        // many distinct shards as parts means no shard got two.
        for (std::uint64_t j = 0; j < parts; ++j) shards_of_parts.insert(plan[j]);
        EXPECT_EQ(shards_of_parts.size(), parts) << ::testing::PrintToString(plan);
        std::uint64_t total = 0;
        for (const ShardCandidate& f : files) total += f.bytes;
        const double mean = static_cast<double>(total) / static_cast<double>(count);
        for (std::uint64_t b : loads(files, plan, count)) {
            EXPECT_LE(static_cast<double>(b), 1.5 * mean);
        }
    }
    // The last part passes over the lighter shards that hold a part for
    // the one that holds none; without the group it would not.
    std::vector<ShardCandidate> files = {
        {id_of(1), 100}, {id_of(2), 50}, {id_of(3), 40}, {id_of(4), 30}};
    // Without a group: 100 goes to shard 1, 50 to 2, 40 to 3, and 30 to the lightest shard, which
    // is shard 3 at 40.
    EXPECT_EQ(plan_shards(files, 3), (std::vector<std::uint64_t>{1, 2, 3, 3}));
    for (std::size_t i = 1; i < files.size(); ++i) files[i].group = id_of(9);
    // With 50, 40 and 30 in one group, shards 2 and 3 already hold a part of it, so 30 goes to
    // shard 1 even though that shard carries 100.
    EXPECT_EQ(plan_shards(files, 3), (std::vector<std::uint64_t>{1, 2, 3, 1}));
}

TEST(ShardPlan, MailboxPartsOnePerSplitSizeAtMostOnePerShard) {
    struct Case {
        std::uint64_t bytes, split, shards, parts;
    } cases[] = {
        {2ULL << 30, 2ULL << 30, 8, 1},        // not larger than the limit: whole
        {(2ULL << 30) + 1, 2ULL << 30, 8, 2},  // one byte over: two parts
        {40'000'000'000ULL, 2ULL << 30, 8, 8},
        {40'000'000'000ULL, 2ULL << 30, 1, 1},  // one shard reads it whole
        {5'000, 1'000, 3, 3},
        {3'000, 1'000, 5, 3},
    };
    // The cases fit ceil(bytes / split) capped at the shard count: 5,000 over 1,000 is 5 parts,
    // cut to 3 shards, while 3,000 is 3 parts under 5 shards.
    for (const Case& c : cases) {
        EXPECT_EQ(mailbox_parts(c.bytes, c.split, c.shards), c.parts)
            << c.bytes << " / " << c.split << " over " << c.shards;
    }
}

// The cuts of a mailbox: every position in exactly one part, in order,
// at a folder start where one is near, evenly inside a large folder.
TEST(MailboxParts, CutsAtNearbyFolderStartsAndCoverEveryMessage) {
    struct Case {
        const char* name;
        std::uint64_t positions;
        std::vector<std::uint64_t> folder_starts;
        std::uint64_t count;
        std::vector<std::uint64_t> cuts;  // part k is [cuts[k-1], cuts[k])
    } cases[] = {
        {"no folders to cut at", 100, {0}, 4, {0, 25, 50, 75, 100}},
        {"folder starts near the even cuts", 100, {0, 22, 47, 80, 90}, 4, {0, 22, 47, 80, 100}},
        {"one folder holds nearly all", 1000, {0, 3, 998}, 3, {0, 333, 666, 1000}},
        {"two equal-distance starts: the earlier", 40, {0, 18, 22}, 2, {0, 18, 40}},
        {"fewer messages than parts", 2, {0, 1}, 4, {0, 0, 1, 1, 2}},
        {"empty mailbox", 0, {}, 3, {0, 0, 0, 0}},
    };
    // Where a folder start lies near an even cut, floor(positions × k / count), the cut moves to
    // it: 25, 50 and 75 become 22, 47 and 80. Starts 3 and 998 are far from 333 and 666, so those
    // even cuts stay. With 18 and 22 both 2 away from 20, the earlier one wins. With 2 messages
    // over 4 parts, the even cuts 0, 1 and 1 leave two parts empty.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint64_t covered = 0;
        for (std::uint64_t k = 1; k <= c.count; ++k) {
            const auto [first, end] = part_positions(c.positions, c.folder_starts, {k, c.count});
            EXPECT_EQ(first, c.cuts[k - 1]) << k;
            EXPECT_EQ(end, c.cuts[k]) << k;
            // Each part must begin where the previous one ended, and the last must end at the
            // message count, so no position is skipped or read twice.
            EXPECT_EQ(first, covered) << k;
            covered = end;
        }
        EXPECT_EQ(covered, c.positions);
    }
    // A single part spans every position, whatever the folders.
    EXPECT_EQ(part_positions(7, {0, 3}, {1, 1}), (std::pair<std::uint64_t, std::uint64_t>{0, 7}));
}

// One scheduler case: the environment, an optional --shard-count, and either the expected 1-based
// shard k of n or the start of the expected error.
struct SchedulerCase {
    const char* name;
    Env env;
    std::optional<std::uint64_t> count_option;
    std::uint64_t k = 0, n = 0;  // expected, when no error
    const char* error = "";      // expected start of the error
};

TEST(SchedulerShard, EachSchedulersVariables) {
    // Kubernetes and AWS indexes start at 0, so index 0 of 3 is shard 1/3. A Slurm task is
    // numbered from its minimum in steps: id 9 with minimum 3 and step 3 gives (9 − 3) / 3 = 2,
    // which is shard 3 of 4. Without a count, the range 4 to 6 gives 3 shards. In the third case
    // the option's 3 overrides CORVEL_SHARD_COUNT=2, under which index 2 would be out of range.
    const SchedulerCase cases[] = {
        {"kubernetes, count from the option", {{"JOB_COMPLETION_INDEX", "0"}}, 3, 1, 3},
        {"kubernetes, count from the environment",
         {{"JOB_COMPLETION_INDEX", "7"}, {"CORVEL_SHARD_COUNT", "8"}},
         {},
         8,
         8},
        {"the option wins over the variable",
         {{"JOB_COMPLETION_INDEX", "2"}, {"CORVEL_SHARD_COUNT", "2"}},
         3,
         3,
         3},
        {"slurm range from 0",
         {{"SLURM_ARRAY_TASK_ID", "2"},
          {"SLURM_ARRAY_TASK_MIN", "0"},
          {"SLURM_ARRAY_TASK_MAX", "2"},
          {"SLURM_ARRAY_TASK_COUNT", "3"}},
         {},
         3,
         3},
        {"slurm range from 1",
         {{"SLURM_ARRAY_TASK_ID", "1"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_MAX", "8"},
          {"SLURM_ARRAY_TASK_COUNT", "8"}},
         {},
         1,
         8},
        {"slurm with a step",
         {{"SLURM_ARRAY_TASK_ID", "9"},
          {"SLURM_ARRAY_TASK_MIN", "3"},
          {"SLURM_ARRAY_TASK_MAX", "12"},
          {"SLURM_ARRAY_TASK_COUNT", "4"},
          {"SLURM_ARRAY_TASK_STEP", "3"}},
         {},
         3,
         4},
        {"slurm without a count, from the maximum",
         {{"SLURM_ARRAY_TASK_ID", "5"},
          {"SLURM_ARRAY_TASK_MIN", "4"},
          {"SLURM_ARRAY_TASK_MAX", "6"}},
         {},
         2,
         3},
        {"slurm agreeing with --shard-count",
         {{"SLURM_ARRAY_TASK_ID", "0"},
          {"SLURM_ARRAY_TASK_MIN", "0"},
          {"SLURM_ARRAY_TASK_COUNT", "1"}},
         1,
         1,
         1},
        {"aws with the array size",
         {{"AWS_BATCH_JOB_ARRAY_INDEX", "4"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "5"}},
         {},
         5,
         5},
        {"aws with --shard-count", {{"AWS_BATCH_JOB_ARRAY_INDEX", "0"}}, 2, 1, 2},
        {"two schedulers that agree",
         {{"JOB_COMPLETION_INDEX", "1"},
          {"AWS_BATCH_JOB_ARRAY_INDEX", "1"},
          {"AWS_BATCH_JOB_ARRAY_SIZE", "3"},
          {"CORVEL_SHARD_COUNT", "3"}},
         {},
         2,
         3},
        // The bad ones.
        {"none found", {{"CORVEL_SHARD_COUNT", "3"}}, {}, 0, 0, "--shard auto found no job"},
        {"kubernetes without a count",
         {{"JOB_COMPLETION_INDEX", "0"}},
         {},
         0,
         0,
         "--shard auto: JOB_COMPLETION_INDEX is set but the number of shards is not"},
        {"kubernetes out of range",
         {{"JOB_COMPLETION_INDEX", "3"}},
         3,
         0,
         0,
         "--shard auto: JOB_COMPLETION_INDEX=3 is out of range for 3 shards (expected: 0 to 2)"},
        {"not a number",
         {{"JOB_COMPLETION_INDEX", "-1"}},
         3,
         0,
         0,
         "--shard auto: invalid JOB_COMPLETION_INDEX value '-1'"},
        {"bad count variable",
         {{"JOB_COMPLETION_INDEX", "0"}, {"CORVEL_SHARD_COUNT", "0"}},
         {},
         0,
         0,
         "Invalid CORVEL_SHARD_COUNT value '0' (expected: a number >= 1)"},
        {"slurm list array",
         {{"SLURM_ARRAY_TASK_ID", "4"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_MAX", "9"},
          {"SLURM_ARRAY_TASK_COUNT", "3"}},
         {},
         0,
         0,
         "--shard auto: the Slurm array variables are inconsistent"},
        {"slurm id below the minimum",
         {{"SLURM_ARRAY_TASK_ID", "0"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "3"}},
         {},
         0,
         0,
         "--shard auto: the Slurm array variables are inconsistent"},
        {"slurm id beyond the count",
         {{"SLURM_ARRAY_TASK_ID", "5"},
          {"SLURM_ARRAY_TASK_MIN", "1"},
          {"SLURM_ARRAY_TASK_COUNT", "3"}},
         {},
         0,
         0,
         "--shard auto: the Slurm array variables are inconsistent"},
        {"slurm without a minimum",
         {{"SLURM_ARRAY_TASK_ID", "1"}, {"SLURM_ARRAY_TASK_COUNT", "3"}},
         {},
         0,
         0,
         "--shard auto: SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_MIN is not"},
        {"slurm and --shard-count disagree",
         {{"SLURM_ARRAY_TASK_ID", "0"},
          {"SLURM_ARRAY_TASK_MIN", "0"},
          {"SLURM_ARRAY_TASK_COUNT", "3"}},
         4,
         0,
         0,
         "--shard auto: the Slurm array holds 3 tasks but --shard-count 4 says 4 shards"},
        {"aws size and count variable disagree",
         {{"AWS_BATCH_JOB_ARRAY_INDEX", "0"},
          {"AWS_BATCH_JOB_ARRAY_SIZE", "4"},
          {"CORVEL_SHARD_COUNT", "3"}},
         {},
         0,
         0,
         "--shard auto: the AWS Batch array holds 4 tasks but CORVEL_SHARD_COUNT=3 says 3"},
        {"two schedulers that disagree",
         {{"JOB_COMPLETION_INDEX", "0"},
          {"SLURM_ARRAY_TASK_ID", "1"},
          {"SLURM_ARRAY_TASK_MIN", "0"},
          {"SLURM_ARRAY_TASK_COUNT", "3"}},
         3,
         0,
         0,
         "--shard auto: the schedulers disagree: Kubernetes Indexed Job (JOB_COMPLETION_INDEX=0, "
         "--shard-count 3) gives shard 1/3, Slurm array"},
    };
    for (const SchedulerCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = shard_from_scheduler(c.env, c.count_option);
        // An empty error string marks a case that must succeed. Failures are compared only by
        // their start, so any text after that prefix is not checked.
        if (*c.error) {
            const auto* error = std::get_if<std::string>(&outcome);
            ASSERT_TRUE(error);
            EXPECT_TRUE(error->starts_with(c.error)) << *error;
        } else {
            const auto* choice = std::get_if<ShardChoice>(&outcome);
            ASSERT_TRUE(choice) << std::get<std::string>(outcome);
            EXPECT_EQ(choice->shard.index, c.k);
            EXPECT_EQ(choice->shard.count, c.n);
            // A successful choice must also say where it came from.
            EXPECT_FALSE(choice->origin.empty());
        }
    }
}

// --shard auto goes through scan_command_line with its own environment map. Index 1 with
// --shard-count=3 becomes shard 2/3, and the origin string names both the variable and the option.
TEST(SchedulerShard, ThroughTheCommandLine) {
    auto outcome = scan_command_line({"in", "out", "--shard", "auto", "--shard-count=3"},
                                     {{"JOB_COMPLETION_INDEX", "1"}});
    const auto* config = std::get_if<RunConfig>(&outcome);
    ASSERT_TRUE(config) << std::get<CliExit>(outcome).stderr_text;
    ASSERT_TRUE(config->shard);
    EXPECT_EQ(config->shard->index, 2u);
    EXPECT_EQ(config->shard->count, 3u);
    EXPECT_EQ(config->shard_origin,
              "Kubernetes Indexed Job (JOB_COMPLETION_INDEX=1, --shard-count 3)");

    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        std::string error;
    } cases[] = {
        {{"in", "out", "--shard-count", "3"},
         {},
         "--shard-count goes with --shard auto (--shard K/N names the count)"},
        {{"in", "out", "--shard", "auto", "--shard-count", "0"},
         {},
         "Invalid --shard-count value (expected: a number >= 1)"},
        {{"in", "out", "--shard", "auto"}, {}, "--shard auto found no job scheduler's task index"},
        {{"in", "out", "--shard", "AUTO"},
         {{"AWS_BATCH_JOB_ARRAY_INDEX", "9"}, {"AWS_BATCH_JOB_ARRAY_SIZE", "9"}},
         "--shard auto: AWS_BATCH_JOB_ARRAY_INDEX=9 is out of range for 9 shards"},
    };
    for (const Case& c : cases) {
        auto bad = scan_command_line(c.args, c.env);
        const auto* exit = std::get_if<CliExit>(&bad);
        ASSERT_TRUE(exit) << c.error;
        // Each rejected command line ends with exit status 2 and its message at the start of
        // stderr. "AUTO" is taken as auto, since its failure is the AWS range check for index 9 of
        // 9 shards.
        EXPECT_EQ(exit->status, 2);
        EXPECT_TRUE(exit->stderr_text.starts_with(c.error)) << exit->stderr_text;
    }
}

}  // namespace
}  // namespace corvel
