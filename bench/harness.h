// A small measuring harness: sample sets with percentiles, a fixed-size
// latency histogram that can be filled without allocating, and the rows of
// the result table.
//
// Most figures here are distributions of events that happen every few
// milliseconds, or ratios of two such streams measured side by side, so a
// micro-loop framework would add little; these few pieces are all we need,
// and they build the same for both targets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Monotonic time in nanoseconds (the clock the server stamps replies with).
std::uint64_t Now();
double ToMs(double nanoseconds);
double ToUs(double nanoseconds);

// Values kept whole; for distributions of up to a few hundred thousand.
class Samples {
public:
    void Reserve(std::size_t count) { values_.reserve(count); }
    void Add(double value) { values_.push_back(value); }
    std::size_t Count() const { return values_.size(); }
    // Nearest-rank percentile, p in [0, 100]; 0 for an empty set.
    double Percentile(double p) const;
    double Median() const { return Percentile(50); }
    double Max() const;
    double Min() const;
    double Mean() const;

private:
    std::vector<double> values_;
};

// Nanosecond latencies in log-linear buckets (32 per power of two, so
// within about 3%). Fixed size: adding never allocates.
class Histogram {
public:
    void Add(std::uint64_t nanoseconds);
    void Merge(const Histogram& other);
    std::uint64_t Count() const { return count_; }
    // Representative value (bucket middle) at percentile p.
    double Percentile(double p) const;
    std::uint64_t Max() const { return max_; }
    // How many values fell in buckets from the one holding `nanoseconds` up
    // (so counted to within a bucket's 3%).
    std::uint64_t CountFrom(std::uint64_t nanoseconds) const;

private:
    static constexpr int kSub = 32;
    static constexpr int kBuckets = 64 + 58 * kSub;
    static int Index(std::uint64_t value);
    static double Middle(int index);
    std::array<std::uint64_t, kBuckets> buckets_{};
    std::uint64_t count_ = 0;
    std::uint64_t max_ = 0;
};

// One line of the result table. `ratio` < 0 means none.
struct Row {
    int figure = 0;
    std::string name;
    std::string value;
    std::string reference;  // the baseline or the limit it is held against
    double ratio = -1;
    std::string goal;
    std::string met;  // "yes", "no" or "-" when there is no goal to meet
    std::string note;
};

// Prints the row as a tab-separated "ROW" line on stdout (for the script)
// and as readable text on stderr.
void Emit(const Row& row);

// Formatting helpers: "6.123 ms", "12.3 ns", "4.56 us".
std::string Ms(double nanoseconds, int decimals = 3);
std::string Us(double nanoseconds, int decimals = 2);
std::string Ns(double nanoseconds, int decimals = 1);
std::string Fixed(double value, int decimals);
const char* YesNo(bool met);

// Progress text on stderr.
void Say(const std::string& text);

}  // namespace bench
