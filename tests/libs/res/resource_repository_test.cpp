// ResourceRepository through its public interface, as a program deriving
// from it would use it.
#include "tallow/resource_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Tallow::Resources::Resource;
using Tallow::Resources::ResourceRepository;

const char kAlpha[] = "alpha";
const char kBeta[] = "beta";
const char kGamma[] = "gamma";

Resource res(const char* p, std::size_t n) { return Resource{p, n}; }

// A repository whose population hook is supplied by the test.
class TestRepository : public ResourceRepository {
public:
    explicit TestRepository(std::function<void(TestRepository&)> hook) : hook_(std::move(hook)) {}
    using ResourceRepository::AddResource;
    std::atomic<int> hook_runs{0};

protected:
    void RegisterResources() override {
        ++hook_runs;
        hook_(*this);
    }

private:
    std::function<void(TestRepository&)> hook_;
};

void expect_empty(const Resource& r) {
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.size, 0u);
}

TEST(ResourceRepository, FirstLookupRunsHookOnceAndFindsRegisteredNames) {
    TestRepository repo([](TestRepository& r) {
        r.AddResource("alpha", res(kAlpha, 5));
        r.AddResource("beta", res(kBeta, 4));
    });
    EXPECT_EQ(repo.hook_runs, 0);  // lazily: nothing runs at construction
    const Resource& a = repo.GetResource("alpha");
    EXPECT_EQ(a.data, kAlpha);
    EXPECT_EQ(a.size, 5u);
    EXPECT_EQ(repo.GetResource("beta").data, kBeta);
    expect_empty(repo.GetResource("gamma"));
    EXPECT_EQ(repo.hook_runs, 1);
    // The reference stays valid and points at the same stored entry.
    EXPECT_EQ(&repo.GetResource("alpha"), &a);
}

TEST(ResourceRepository, HookRegisteringNothingGivesEmptyResources) {
    TestRepository repo([](TestRepository&) {});
    const Resource& missing = repo.GetResource("anything");
    expect_empty(missing);
    expect_empty(repo.GetResource(""));
    EXPECT_EQ(repo.hook_runs, 1);
    // There is one empty resource, shared by every failed lookup and repository.
    TestRepository other([](TestRepository&) {});
    EXPECT_EQ(&other.GetResource("x"), &missing);
}

TEST(ResourceRepository, SecondRegistrationReplacesValue) {
    TestRepository repo([](TestRepository& r) {
        r.AddResource("alpha", res(kAlpha, 5));
        r.AddResource("alpha", res(kGamma, 5));
    });
    EXPECT_EQ(repo.GetResource("alpha").data, kGamma);
}

TEST(ResourceRepository, KeysAreExactByteStrings) {
    TestRepository repo([](TestRepository& r) {
        r.AddResource("Name", res(kAlpha, 1));
        r.AddResource("name", res(kBeta, 2));
        r.AddResource("", res(kGamma, 3));
        r.AddResource("caf\xc3\xa9", res(kAlpha, 4));
        r.AddResource("\xff", res(kBeta, 5));
        r.AddResource("name ", res(kGamma, 6));
    });
    struct Case {
        const char* name;
        std::size_t size;  // 0: not registered
    };
    const Case cases[] = {{"Name", 1}, {"name", 2},  {"", 3},     {"caf\xc3\xa9", 4},
                          {"\xff", 5}, {"name ", 6}, {"NAME", 0}, {"nam", 0},
                          {"cafe", 0}, {"\xfe", 0},  {" ", 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(repo.GetResource(c.name).size, c.size) << '"' << c.name << '"';
    }
}

TEST(ResourceRepository, HookThatThrowsIsRetriedUntilItSucceeds) {
    int attempts = 0;
    TestRepository repo([&](TestRepository& r) {
        ++attempts;
        r.AddResource("alpha", res(kAlpha, attempts));
        if (attempts < 3) throw std::runtime_error("not yet");
        r.AddResource("beta", res(kBeta, 4));
    });
    EXPECT_THROW(repo.GetResource("alpha"), std::runtime_error);
    EXPECT_THROW(repo.GetResource("beta"), std::runtime_error);
    EXPECT_EQ(repo.GetResource("alpha").size, 3u);  // the successful run's value
    EXPECT_EQ(repo.GetResource("beta").data, kBeta);
    EXPECT_EQ(repo.GetResource("alpha").size, 3u);
    EXPECT_EQ(repo.hook_runs, 3);
}

// Entries added before the repository is shared (here in the derived
// constructor) stay, and the hook still runs on the first lookup.
TEST(ResourceRepository, RegistrationBeforeFirstLookupIsKept) {
    TestRepository repo([](TestRepository& r) { r.AddResource("beta", res(kBeta, 4)); });
    repo.AddResource("alpha", res(kAlpha, 5));
    EXPECT_EQ(repo.GetResource("alpha").data, kAlpha);
    EXPECT_EQ(repo.GetResource("beta").data, kBeta);
}

constexpr int kThreads = 32;

// Every thread waits at a barrier and then looks up at once; the hook is
// slow enough that the others arrive while it runs.
std::vector<const Resource*> concurrent_lookups(TestRepository& repo, std::atomic<int>& failures) {
    std::vector<const Resource*> seen(kThreads, nullptr);
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                seen[i] = &repo.GetResource("alpha");
            } catch (const std::runtime_error&) {
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    return seen;
}

TEST(ResourceRepository, ConcurrentFirstLookupsRunHookOnce) {
    for (int round = 0; round < 20; ++round) {
        TestRepository repo([](TestRepository& r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            r.AddResource("alpha", res(kAlpha, 5));
        });
        std::atomic<int> failures{0};
        for (const Resource* r : concurrent_lookups(repo, failures)) {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->data, kAlpha);  // every caller sees the populated table
        }
        EXPECT_EQ(failures, 0);
        EXPECT_EQ(repo.hook_runs, 1);
    }
}

// The first run throws while the other threads wait for it: exactly one
// caller gets the exception, one of the waiters runs the hook again, and
// everybody else sees its result.
TEST(ResourceRepository, ConcurrentLookupsRetryAfterThrowingHook) {
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> attempts{0};
        TestRepository repo([&](TestRepository& r) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (++attempts == 1) throw std::runtime_error("first run fails");
            r.AddResource("alpha", res(kAlpha, 5));
        });
        std::atomic<int> failures{0};
        int served = 0;
        for (const Resource* r : concurrent_lookups(repo, failures)) {
            if (r != nullptr) {
                EXPECT_EQ(r->data, kAlpha);
                ++served;
            }
        }
        EXPECT_EQ(failures, 1);
        EXPECT_EQ(served, kThreads - 1);
        EXPECT_EQ(repo.hook_runs, 2);
    }
}

}  // namespace
