/*
 * Tests HeldList, which records held ids and their paths in a file, against read_held_list, which
 * reads that file back as id and path pairs. Each test works in its own emptied directory. The
 * cases cover reading while the writer is still open and after it is gone, a long run of holds and
 * releases that must stay under a size bound, an empty file once nothing is held, and a torn last
 * line.
 */
#include "main/held_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace corvel {
namespace {

namespace fs = std::filesystem;
using Held = std::vector<std::pair<std::string, std::string>>;

class HeldListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory is named after the running test, and remove_all clears whatever an earlier
        // run left, so no test reads another's file.
        dir_ = fs::path(CORVEL_TEST_TMP) / "held_list" /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path file() const { return dir_ / "held.list"; }
    fs::path dir_;
};

TEST_F(HeldListTest, ReadsBackWhatIsStillHeld) {
    struct Step {
        char op;
        const char* id;
        const char* path;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        Held expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, {}},
        {"held",
         {{'+', "b", "in/b.pdf"}, {'+', "a", "in/a b.doc"}},
         {{"a", "in/a b.doc"}, {"b", "in/b.pdf"}}},
        {"released", {{'+', "a", "in/a"}, {'+', "b", "in/b"}, {'-', "a", ""}}, {{"b", "in/b"}}},
        {"released twice", {{'+', "a", "in/a"}, {'-', "a", ""}, {'-', "a", ""}}, {}},
        {"unknown release", {{'-', "x", ""}, {'+', "a", "in/a"}}, {{"a", "in/a"}}},
        {"held again", {{'+', "a", "in/a"}, {'-', "a", ""}, {'+', "a", "in/a2"}}, {{"a", "in/a2"}}},
    };
    for (const Case& c : cases) {
        {
            HeldList list(file());
            for (const Step& step : c.steps) {
                if (step.op == '+') {
                    list.hold(step.id, step.path);
                } else {
                    list.release(step.id);
                }
            }
            // The list is still open here, and the expected pairs are in id order rather than hold
            // order: the "held" case holds b before a.
            EXPECT_EQ(read_held_list(file()), c.expected) << c.name;
        }
        // What a process that died left behind reads the same.
        EXPECT_EQ(read_held_list(file()), c.expected) << c.name;
    }
}

// A long run holds and ends many files: the file stays small, and reads
// back right across its compactions.
TEST_F(HeldListTest, StaysSmallOverALongRun) {
    HeldList list(file());
    const std::string path = "in/" + std::string(100, 'p');
    Held expected;
    // With 103-character paths, 20,000 holds would pass 2 MB if every record were kept, while only
    // every thousandth id (20 in all) stays held. The 200 KiB check after each step therefore
    // passes only if ended entries are dropped as the run goes.
    for (int i = 0; i < 20000; ++i) {
        const std::string id = std::to_string(100000 + i);
        list.hold(id, path);
        if (i % 1000 == 0) {
            expected.emplace_back(id, path);
        } else {
            list.release(id);
        }
        ASSERT_LT(fs::file_size(file()), 200u * 1024) << i;
    }
    EXPECT_EQ(read_held_list(file()), expected);
    EXPECT_FALSE(fs::exists(dir_ / "held.list.new"));
}

TEST_F(HeldListTest, EndsEmptyWhenNothingIsHeld) {
    for (const bool release_all : {true, false}) {
        {
            HeldList list(file());
            list.hold("a", "in/a");
            list.hold("b", "in/b");
            list.release("a");
            if (release_all) list.release("b");
        }
        EXPECT_EQ(fs::file_size(file()) == 0, release_all);
        EXPECT_EQ(read_held_list(file()).size(), release_all ? 0u : 1u);
    }
}

TEST_F(HeldListTest, SkipsALineCutShort) {
    {
        HeldList list(file());
        list.hold("a", "in/a");
    }
    // Appends a hold line with no newline, as a write cut off mid-line would leave it.
    std::ofstream(file(), std::ios::app) << "+b\tin/b.p";
    EXPECT_EQ(read_held_list(file()), (Held{{"a", "in/a"}}));
    EXPECT_TRUE(read_held_list(dir_ / "missing").empty());
}

}  // namespace
}  // namespace corvel
