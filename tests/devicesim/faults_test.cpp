// The fault plan: repeatable under a seed, in the shares asked for.
#include "control.h"
#include "faults.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using devsim::FaultKind;
using devsim::FaultOptions;
using devsim::FaultPlan;

// Builds a new plan on each call, so two equal results come from the options alone and not from
// state left in a shared plan.
std::vector<FaultKind> Kinds(const FaultOptions& options, int count) {
    FaultPlan plan(options);
    std::vector<FaultKind> kinds;
    for (int i = 0; i < count; ++i) kinds.push_back(plan.Decide(static_cast<std::uint64_t>(i)).fault);
    return kinds;
}

TEST(FaultPlan, SameSeedSameDecisionsOtherSeedOthers) {
    // Four shares of 0.2 leave 0.2 for no fault, so 500 decisions mix all five outcomes and two
    // seeds are very unlikely to agree.
    FaultOptions options;
    for (FaultKind k : {FaultKind::Hang, FaultKind::Reset, FaultKind::CloseEarly, FaultKind::Pieces})
        options.Share(k) = 0.2;
    options.seed = 42;
    std::vector<FaultKind> first = Kinds(options, 500);
    EXPECT_EQ(first, Kinds(options, 500));
    // A decision depends on its index alone, not on what came before.
    FaultPlan plan(options);
    // A new plan is asked for index 321 straight away and must give what the run through all
    // indices gave there.
    EXPECT_EQ(plan.Decide(321).fault, first[321]);
    options.seed = 43;
    EXPECT_NE(first, Kinds(options, 500));
}

TEST(FaultPlan, KeepsTheShares) {
    FaultOptions options;
    // The shares differ from each other, so that a mix-up between kinds shows. They add up to 0.7
    // and leave 0.3 without a fault.
    options.Share(FaultKind::Hang) = 0.1;
    options.Share(FaultKind::Reset) = 0.05;
    options.Share(FaultKind::CloseEarly) = 0.25;
    options.Share(FaultKind::Pieces) = 0.3;
    const int n = 20000;
    // Indexed by the enum's value, with None and the four faults taking 0 to 4.
    int counts[5] = {};
    FaultPlan plan(options);
    for (int i = 0; i < n; ++i) {
        devserver::Plan d = plan.Decide(static_cast<std::uint64_t>(i));
        ++counts[static_cast<int>(d.fault)];
        if (d.fault == FaultKind::CloseEarly) {
            // An early close must leave out at least one of the reply's 728 bytes, or it would be
            // a complete reply.
            EXPECT_LT(d.bytes, 728u);
        }
        if (d.fault == FaultKind::Pieces) {
            // A piece needs at least one byte, or sending would make no headway.
            EXPECT_GE(d.bytes, 1u);
            EXPECT_LE(d.bytes, 64u);
        }
    }
    // For a share of 0.3 the standard deviation over 20000 decisions is about 0.003, so 0.02
    // leaves ample room for chance.
    EXPECT_NEAR(counts[static_cast<int>(FaultKind::Hang)] / double(n), 0.1, 0.02);
    EXPECT_NEAR(counts[static_cast<int>(FaultKind::Reset)] / double(n), 0.05, 0.02);
    EXPECT_NEAR(counts[static_cast<int>(FaultKind::CloseEarly)] / double(n), 0.25, 0.02);
    EXPECT_NEAR(counts[static_cast<int>(FaultKind::Pieces)] / double(n), 0.3, 0.02);
    EXPECT_NEAR(counts[static_cast<int>(FaultKind::None)] / double(n), 0.3, 0.02);
}

TEST(FaultPlan, NoSharesNoFaultsAndAWholeShareAlways) {
    // Both ends of the range must hold exactly: a share of 0 never strikes, and a share of 1
    // leaves no decision without its fault.
    for (FaultKind k : Kinds(FaultOptions{}, 1000)) EXPECT_EQ(k, FaultKind::None);
    FaultOptions always;
    always.Share(FaultKind::Reset) = 1;
    for (FaultKind k : Kinds(always, 1000)) EXPECT_EQ(k, FaultKind::Reset);
}

TEST(FaultPlan, RefusesSharesThatMakeNoSense) {
    FaultOptions o;
    EXPECT_EQ(o.Check(), "");
    o.Share(FaultKind::Hang) = 1.5;
    EXPECT_EQ(o.Check(), "--fault-hang must be between 0 and 1");
    // Each share is valid alone, but together they make 1.2.
    o.Share(FaultKind::Hang) = 0.6;
    o.Share(FaultKind::Pieces) = 0.6;
    EXPECT_EQ(o.Check(), "the fault shares add up to more than 1");
    // Back to the defaults, so that the shares set above don't cause their own message first.
    o = {};
    o.pauseAt = 2;
    EXPECT_EQ(o.Check(), "--pause-at needs --pause-for with a positive duration");
    o = {};
    o.pauseFor = 2;
    EXPECT_EQ(o.Check(), "--pause-for needs --pause-at");
    o.pauseAt = 1;
    EXPECT_EQ(o.Check(), "");
    // The pause starts at 1 s and lasts 2 s. Its end at 3 s is no longer part of it.
    EXPECT_TRUE(FaultPlan(o).PausedAt(1.5));
    EXPECT_FALSE(FaultPlan(o).PausedAt(3.0));
    EXPECT_FALSE(FaultPlan(o).PausedAt(0.5));
}

// A file that can't be opened gives an empty string, which the callers must check for.
std::string ReadSource(const std::string& path) {
    std::ifstream in(std::string(KRN_SOURCE_DIR) + "/" + path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line of `text` that holds `start`, or "".
std::string LineWith(const std::string& text, const std::string& start) {
    std::size_t at = text.find(start);
    if (at == std::string::npos) return "";
    std::size_t begin = text.rfind('\n', at);
    std::size_t end = text.find('\n', at);
    // On the first line begin is npos, and the unsigned end - begin - 1 wraps round to end, which
    // is the right length from position 0.
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// A new kind in the table is a new flag and, with a toggle, a new button:
// the documents that list them must say so.
TEST(FaultTable, TheDocumentsListEveryFlagAndToggle) {
    std::string options = ReadSource("tools/devicesim/SCENARIO.md");
    ASSERT_FALSE(options.empty());
    // A kind without a share has no flag of its own and is skipped.
    for (const devserver::FaultKindInfo& kind : devserver::kFaultTable) {
        if (kind.share) {
            EXPECT_NE(options.find(std::string("`--fault-") + kind.name + " P`"), std::string::npos) << kind.name;
        }
    }
    // Names are looked for in this one row, so a mention elsewhere in the document doesn't count.
    const struct {
        const char* doc;
        const char* row;
    } lists[] = {{"docs/WEB.md", "| faults |"}, {"docs/CONTROL.md", "| `fault` |"}};
    for (const auto& list : lists) {
        std::string row = LineWith(ReadSource(list.doc), list.row);
        ASSERT_FALSE(row.empty()) << list.doc << " has no row " << list.row;
        for (const std::string& name : devsim::ManualFaultNames()) {
            EXPECT_NE(row.find(name), std::string::npos) << list.doc << " leaves out " << name;
        }
    }
}

}  // namespace
