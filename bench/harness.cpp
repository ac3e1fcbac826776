/*
 * Turns timings into summary figures and prints them as result rows. Durations stay in nanoseconds
 * throughout and become milliseconds or microseconds only when formatted. Exact statistics come
 * from a stored set of values, approximate ones from bucket counts whose index and middle-value
 * mappings must stay inverse to each other. Rows go to stdout for scripts and to stderr for
 * people, while progress text uses stderr alone.
 */
#include "harness.h"

#include "netio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

namespace bench {

std::uint64_t Now() { return netio::NowNanoseconds(); }
double ToMs(double nanoseconds) { return nanoseconds / 1e6; }
double ToUs(double nanoseconds) { return nanoseconds / 1e3; }

double Samples::Percentile(double p) const {
    if (values_.empty()) return 0;
    // Sorts a copy, so the stored values keep the order they were added in.
    std::vector<double> sorted(values_);
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank: the smallest value with at least p% of the set at or below it.
    double rank = std::ceil(p / 100.0 * static_cast<double>(sorted.size()));
    // With 4 values, p = 50 gives rank 2 and index 1. The test for rank < 1 keeps p = 0 from
    // wrapping the unsigned index.
    std::size_t index = rank < 1 ? 0 : static_cast<std::size_t>(rank) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

double Samples::Max() const { return values_.empty() ? 0 : *std::max_element(values_.begin(), values_.end()); }
double Samples::Min() const { return values_.empty() ? 0 : *std::min_element(values_.begin(), values_.end()); }
double Samples::Mean() const {
    return values_.empty() ? 0
                           : std::accumulate(values_.begin(), values_.end(), 0.0) / static_cast<double>(values_.size());
}

// Values below 64 get a bucket each. Above that, the top bit picks the group and the next five
// bits the bucket: 1000 has exponent 9 and sub 30, so index 64 + 3 * 32 + 30 = 190.
int Histogram::Index(std::uint64_t value) {
    if (value < 64) return static_cast<int>(value);
    int exponent = 63;
    while ((value >> exponent) == 0) --exponent;  // exponent >= 6 here
    int sub = static_cast<int>((value >> (exponent - 5)) & (kSub - 1));
    return 64 + (exponent - 6) * kSub + sub;
}

// Undoes Index: 190 gives exponent 9, sub 30 and width 16, so the bucket starts at 992 and its
// middle is 1000.
double Histogram::Middle(int index) {
    if (index < 64) return index;
    int exponent = (index - 64) / kSub + 6;
    int sub = (index - 64) % kSub;
    double width = std::ldexp(1.0, exponent - 5);
    return (kSub + sub) * width + width / 2;
}

void Histogram::Add(std::uint64_t nanoseconds) {
    ++buckets_[static_cast<std::size_t>(Index(nanoseconds))];
    ++count_;
    if (nanoseconds > max_) max_ = nanoseconds;
}

void Histogram::Merge(const Histogram& other) {
    for (std::size_t i = 0; i < buckets_.size(); ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
}

double Histogram::Percentile(double p) const {
    if (count_ == 0) return 0;
    double rank = std::ceil(p / 100.0 * static_cast<double>(count_));
    // At least 1, or p = 0 would stop at bucket 0 even when that is empty.
    std::uint64_t wanted = rank < 1 ? 1 : static_cast<std::uint64_t>(rank);
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
        seen += buckets_[static_cast<std::size_t>(i)];
        // A bucket's middle can exceed every value added: a lone 100 has middle 101, so the result
        // is capped at 100.
        if (seen >= wanted) return std::min(Middle(i), static_cast<double>(max_));
    }
    return static_cast<double>(max_);
}

std::uint64_t Histogram::CountFrom(std::uint64_t nanoseconds) const {
    std::uint64_t count = 0;
    // Counts the whole first bucket: for 100000 that starts at 98304.
    for (int i = Index(nanoseconds); i < kBuckets; ++i) count += buckets_[static_cast<std::size_t>(i)];
    return count;
}

std::string Fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string Ms(double nanoseconds, int decimals) { return Fixed(ToMs(nanoseconds), decimals) + " ms"; }
std::string Us(double nanoseconds, int decimals) { return Fixed(ToUs(nanoseconds), decimals) + " us"; }
std::string Ns(double nanoseconds, int decimals) { return Fixed(nanoseconds, decimals) + " ns"; }
const char* YesNo(bool met) { return met ? "yes" : "no"; }

void Emit(const Row& row) {
    // A negative ratio means there is none and prints as a dash.
    std::string ratio = row.ratio < 0 ? "-" : Fixed(row.ratio, 3);
    std::printf("ROW\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n", row.figure, row.name.c_str(), row.value.c_str(),
                row.reference.c_str(), ratio.c_str(), row.goal.c_str(), row.met.c_str(), row.note.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "  [%d] %-44s %-14s vs %-28s ratio %-7s goal %-22s met %-3s %s\n", row.figure,
                 row.name.c_str(), row.value.c_str(), row.reference.c_str(), ratio.c_str(), row.goal.c_str(),
                 row.met.c_str(), row.note.c_str());
}

void Say(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace bench
