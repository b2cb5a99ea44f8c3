/*
 * Resolves `--shard auto` from the captured environment map. Each of three scheduler readers looks
 * for its own task-index variable and returns one of three things: nothing when that variable is
 * absent, an error text when a value is malformed or inconsistent, or a ShardChoice with a 1-based
 * index and an origin text. shard_from_scheduler first settles the count the run was given
 * (--shard-count, else CORVEL_SHARD_COUNT) and hands it to every reader. It stops at the first
 * error, and it requires all readers that found an index to agree on both index and count.
 */
#include "main/scheduler_shard.h"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace corvel {

namespace {

using Env = std::map<std::string, std::string>;
using Outcome = std::variant<ShardChoice, std::string>;

// A pointer into the map, null when the name is absent; the readers take null to mean their
// scheduler is not in play.
const std::string* find(const Env& env, const char* name) {
    auto it = env.find(name);
    return it == env.end() ? nullptr : &it->second;
}

// A number a variable holds, or the error naming it.
std::variant<std::uint64_t, std::string> number(const std::string& name, const std::string& value) {
    // parse_decimal accepts plain digits only, so values such as "-1", " 3" or "" turn into this
    // error.
    if (auto n = parse_decimal(value)) return *n;
    return fmt::format("--shard auto: invalid {} value '{}' (expected: a whole number)", name,
                       value);
}

// The count this run was told, by --shard-count or CORVEL_SHARD_COUNT.
struct GivenCount {
    std::uint64_t value = 0;
    std::string origin;  // "--shard-count 3" or "CORVEL_SHARD_COUNT=3"
};

// The upper bound shown is count - 1 because scheduler indexes are 0-based; for a count of 3 the
// message reads "expected: 0 to 2".
std::string out_of_range(std::string_view what, std::uint64_t count) {
    return fmt::format("--shard auto: {} is out of range for {} shard{} (expected: 0 to {})", what,
                       count, count == 1 ? "" : "s", count - 1);
}

std::string disagree(std::string_view scheduler, std::uint64_t told, const GivenCount& given) {
    return fmt::format("--shard auto: the {} holds {} tasks but {} says {} shards", scheduler, told,
                       given.origin, given.value);
}

std::string no_count(std::string_view variable, std::string_view holder) {
    return fmt::format(
        "--shard auto: {} is set but the number of shards is not: pass --shard-count N or set "
        "CORVEL_SHARD_COUNT to the {}",
        variable, holder);
}

// Scheduler indexes start at 0 and Shard starts at 1, so index 0 of 3 becomes shard 1/3.
ShardChoice choice(std::uint64_t index, std::uint64_t count, std::string origin) {
    return ShardChoice{Shard{index + 1, count}, std::move(origin)};
}

// Kubernetes gives only the index, so the count must come from the given count, or this is an
// error. The index is parsed first, so a malformed index is reported even when no count is given.
std::optional<Outcome> kubernetes(const Env& env, const std::optional<GivenCount>& given) {
    const std::string* raw = find(env, "JOB_COMPLETION_INDEX");
    if (!raw) return std::nullopt;
    auto index = number("JOB_COMPLETION_INDEX", *raw);
    if (auto* e = std::get_if<std::string>(&index)) return *e;
    const std::uint64_t k = std::get<std::uint64_t>(index);
    if (!given) return no_count("JOB_COMPLETION_INDEX", "job's completions");
    const std::string what = "JOB_COMPLETION_INDEX=" + *raw;
    // With a count of 3, JOB_COMPLETION_INDEX=3 is refused here, while index 2 gives shard 3/3.
    if (k >= given->value) return out_of_range(what, given->value);
    return choice(k, given->value,
                  fmt::format("Kubernetes Indexed Job ({}, {})", what, given->origin));
}

// AWS Batch may report the array size itself; that size is used, and a given count must match it
// rather than override it.
std::optional<Outcome> aws_batch(const Env& env, const std::optional<GivenCount>& given) {
    const std::string* raw = find(env, "AWS_BATCH_JOB_ARRAY_INDEX");
    if (!raw) return std::nullopt;
    auto index = number("AWS_BATCH_JOB_ARRAY_INDEX", *raw);
    if (auto* e = std::get_if<std::string>(&index)) return *e;
    const std::uint64_t k = std::get<std::uint64_t>(index);
    std::string origin = "AWS_BATCH_JOB_ARRAY_INDEX=" + *raw;
    std::uint64_t count = 0;
    if (const std::string* size_raw = find(env, "AWS_BATCH_JOB_ARRAY_SIZE")) {
        auto size = number("AWS_BATCH_JOB_ARRAY_SIZE", *size_raw);
        if (auto* e = std::get_if<std::string>(&size)) return *e;
        count = std::get<std::uint64_t>(size);
        // A size of 0 leaves no valid index, so it is refused before the range check.
        if (count == 0) return std::string("--shard auto: AWS_BATCH_JOB_ARRAY_SIZE is 0");
        if (given && given->value != count) return disagree("AWS Batch array", count, *given);
        origin += ", AWS_BATCH_JOB_ARRAY_SIZE=" + *size_raw;
    } else if (given) {
        count = given->value;
        origin += ", " + given->origin;
    } else {
        return no_count("AWS_BATCH_JOB_ARRAY_INDEX", "array size");
    }
    if (k >= count) return out_of_range("AWS_BATCH_JOB_ARRAY_INDEX=" + *raw, count);
    return choice(k, count, fmt::format("AWS Batch array job ({})", origin));
}

// Slurm numbers the tasks of --array=MIN-MAX[:STEP] by their own values;
// the shard is the task's place in that range. An array given as a list
// (--array=1,4,9) is no evenly spaced range and cannot be mapped.
std::optional<Outcome> slurm(const Env& env, const std::optional<GivenCount>& given) {
    const std::string* raw_id = find(env, "SLURM_ARRAY_TASK_ID");
    if (!raw_id) return std::nullopt;
    // Each variable's name, its raw text (null when unset) and its parsed value. Every variable
    // that is set is parsed up front, so a malformed one is reported even when the others would
    // make it unnecessary.
    struct Var {
        const char* name;
        const std::string* raw;
        std::optional<std::uint64_t> value;
    } vars[] = {{"SLURM_ARRAY_TASK_ID", raw_id, {}},
                {"SLURM_ARRAY_TASK_MIN", find(env, "SLURM_ARRAY_TASK_MIN"), {}},
                {"SLURM_ARRAY_TASK_MAX", find(env, "SLURM_ARRAY_TASK_MAX"), {}},
                {"SLURM_ARRAY_TASK_COUNT", find(env, "SLURM_ARRAY_TASK_COUNT"), {}},
                {"SLURM_ARRAY_TASK_STEP", find(env, "SLURM_ARRAY_TASK_STEP"), {}}};
    std::string shown;
    for (Var& v : vars) {
        if (!v.raw) continue;
        auto n = number(v.name, *v.raw);
        if (auto* e = std::get_if<std::string>(&n)) return *e;
        v.value = std::get<std::uint64_t>(n);
        // shown lists only the variables that are set, in table order, and serves both the error
        // messages and the origin text.
        shown += fmt::format("{}{}={}", shown.empty() ? "" : ", ", v.name, *v.raw);
    }
    auto& [id_var, min_var, max_var, count_var, step_var] = vars;
    const std::uint64_t id = *id_var.value;
    // MIN is required because the task's place is counted from it.
    if (!min_var.value) {
        return std::string(
            "--shard auto: SLURM_ARRAY_TASK_ID is set but SLURM_ARRAY_TASK_MIN is not");
    }
    const std::uint64_t min = *min_var.value;
    const std::uint64_t step = step_var.value.value_or(1);
    if (step == 0) return std::string("--shard auto: SLURM_ARRAY_TASK_STEP is 0");
    auto inconsistent = [&shown](std::string_view why) {
        return fmt::format("--shard auto: the Slurm array variables are inconsistent ({}): {}",
                           shown, why);
    };
    if (max_var.value && *max_var.value < min)
        return inconsistent("the maximum is below the minimum");
    if (id < min || (max_var.value && id > *max_var.value)) {
        return inconsistent("the task id lies outside the array");
    }
    // For example, --array=4-10:3 gives MIN=4, MAX=10, STEP=3: tasks 4, 7 and 10 map to indexes 0,
    // 1 and 2, and task 5 is refused here.
    if ((id - min) % step != 0) return inconsistent("the task id is off the array's step");
    std::optional<std::uint64_t> count;
    if (max_var.value) {
        if ((*max_var.value - min) % step != 0) {
            return inconsistent("the maximum is off the array's step");
        }
        // For that array, (10 - 4) / 3 + 1 = 3 tasks.
        count = (*max_var.value - min) / step + 1;
    }
    if (count_var.value) {
        if (*count_var.value == 0) return inconsistent("the count is 0");
        // Suppose MIN=1, MAX=9 and no STEP, which implies 9 tasks, but COUNT says 3; then the
        // tasks do not fill one evenly spaced range.
        if (count && *count != *count_var.value) {
            return inconsistent(
                "the array is not one evenly spaced range (an array given as a list cannot be "
                "split into shards; use --array=MIN-MAX)");
        }
        count = *count_var.value;
    }
    if (count && given && *count != given->value) return disagree("Slurm array", *count, *given);
    // The given count fills in only when neither MAX nor COUNT is set, and it is then appended to
    // the origin text.
    if (!count) {
        if (!given) return no_count("SLURM_ARRAY_TASK_ID", "array's size");
        count = given->value;
        shown += ", " + given->origin;
    }
    const std::uint64_t index = (id - min) / step;
    // This catches an id that lies beyond COUNT when MAX is unset; for example, MIN=0, COUNT=2 and
    // id 5 gives index 5, which is not below 2.
    if (index >= *count) return inconsistent("the task id lies beyond the array's count");
    return choice(index, *count, fmt::format("Slurm array ({})", shown));
}

}  // namespace

std::variant<ShardChoice, std::string> shard_from_scheduler(
    const std::map<std::string, std::string>& environment,
    std::optional<std::uint64_t> count_option) {
    std::optional<GivenCount> given;
    // --shard-count takes precedence over CORVEL_SHARD_COUNT. The environment value is checked
    // here and must be at least 1.
    if (count_option) {
        given = GivenCount{*count_option, fmt::format("--shard-count {}", *count_option)};
    } else if (const std::string* raw = find(environment, "CORVEL_SHARD_COUNT")) {
        const auto n = parse_decimal(*raw);
        if (!n || *n == 0) {
            return fmt::format("Invalid CORVEL_SHARD_COUNT value '{}' (expected: a number >= 1)",
                               *raw);
        }
        given = GivenCount{*n, "CORVEL_SHARD_COUNT=" + *raw};
    }
    std::vector<ShardChoice> found;
    // Every scheduler is consulted, not only the first that matches, so that variables from two
    // schedulers that contradict each other are caught. Any error ends the search at once, and
    // readers are tried in this order.
    for (auto* scheduler : {&kubernetes, &slurm, &aws_batch}) {
        std::optional<Outcome> outcome = scheduler(environment, given);
        if (!outcome) continue;
        if (auto* error = std::get_if<std::string>(&*outcome)) return *error;
        found.push_back(std::get<ShardChoice>(std::move(*outcome)));
    }
    if (found.empty()) {
        return std::string(
            "--shard auto found no job scheduler's task index (JOB_COMPLETION_INDEX, "
            "SLURM_ARRAY_TASK_ID or AWS_BATCH_JOB_ARRAY_INDEX): run it as a task of a Kubernetes "
            "Indexed Job, a Slurm array or an AWS Batch array job, or give --shard K/N");
    }
    // Each choice is compared with the first, on index and count alike; origins may differ.
    for (const ShardChoice& other : found) {
        if (other.shard.index != found.front().shard.index ||
            other.shard.count != found.front().shard.count) {
            return fmt::format(
                "--shard auto: the schedulers disagree: {} gives shard {}/{}, {} gives shard {}/{}",
                found.front().origin, found.front().shard.index, found.front().shard.count,
                other.origin, other.shard.index, other.shard.count);
        }
    }
    ShardChoice agreed = found.front();
    // Origins are joined in reader order, e.g. "Kubernetes Indexed Job (...) and Slurm array
    // (...)".
    for (std::size_t i = 1; i < found.size(); ++i) agreed.origin += " and " + found[i].origin;
    return agreed;
}

}  // namespace corvel
