// SPDX-License-Identifier: GPL-2.0
// The bench's schedule against a simulated machine whose speed drifts while
// it runs: each kind of call has a fixed cost, a batch takes that cost times
// the machine's slowness at the time, and the ratio of two kinds' medians must
// come out as the ratio of their costs whatever the drift does. Each drift
// below is strong enough that timing the kinds one after the other misses
// that ratio by far (checked too, so that a weak fixture cannot pass).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

#include "tests/bench/interleave.h"

namespace {

// Per-call costs of the kinds, in microseconds at full speed: a floor, a
// write three times dearer, and two more that share the loop.
const std::vector<double> kCost = {10.0, 30.0, 4.0, 55.0};
constexpr int kCalls = 16;
constexpr int kRounds = 200;
constexpr std::size_t kBlocks = 8;

struct drift_case {
	std::string name;
	// Slowness (1 = full speed) at a time in microseconds of a run that
	// lasts `total`.
	std::function<double(double t, double total)> slowness;
};

void PrintTo(const drift_case &c, std::ostream *os)
{
	*os << c.name;
}

// The simulated machine: time advances by each batch's cost.
class machine {
  public:
	explicit machine(const drift_case &c, double total) : case_(c), total_(total) {}
	double batch(std::size_t kind)
	{
		const double per_call = kCost[kind] * case_.slowness(now_, total_);
		now_ += per_call * kCalls;
		return per_call;
	}

  private:
	const drift_case &case_;
	double total_;
	double now_ = 0;
};

// The length of one run of the schedule at full speed, warm-up included.
double run_length()
{
	double round = 0;
	for (double c : kCost)
		round += c * kCalls;
	return round * (kRounds + 1);
}

std::vector<drift_case> drifts()
{
	return {
		// Half as fast again from the middle of the run on.
		{"step_by_half", [](double t, double total) { return t < total / 2 ? 1.0 : 1.5; }},
		// Slowing steadily to twice the time.
		{"ramp_to_double", [](double t, double total) { return 1.0 + t / total; }},
		// Speeding up: the host's other work ends.
		{"ramp_down", [](double t, double total) { return 2.0 - t / total; }},
		// Slow waves of a quarter, a few per run.
		{"waves", [](double t, double total) { return 1.25 + 0.25 * std::sin(t / total * 6 * M_PI); }},
		// A busy stretch from a third of the run to three quarters, twice
		// as slow.
		{"busy_stretch", [](double t, double total) { return t > total / 3 && t < total * 3 / 4 ? 2.0 : 1.0; }},
	};
}

class interleaved_drift : public ::testing::TestWithParam<drift_case> {};

TEST_P(interleaved_drift, ratios_of_medians_follow_the_costs_not_the_drift)
{
	machine m(GetParam(), run_length());
	const auto figures = bench::interleaved(kCost.size(), kRounds, [&m](std::size_t k) { return m.batch(k); });
	ASSERT_EQ(figures.size(), kCost.size());
	for (const auto &f : figures)
		ASSERT_EQ(f.size(), static_cast<std::size_t>(kRounds));
	for (std::size_t k = 1; k < kCost.size(); ++k) {
		const double ratio = bench::blocked_ratio(
			figures, kBlocks, [k](const std::vector<double> &medians) { return medians[k] / medians[0]; });
		EXPECT_NEAR(ratio, kCost[k] / kCost[0], 0.02 * kCost[k] / kCost[0]) << "kind " << k;
	}
	// A ratio of sums and differences of medians, as the bench's floors are.
	const double floor = bench::blocked_ratio(figures, kBlocks, [](const std::vector<double> &m) {
		return m[3] / (m[1] + 2 * (m[2] - m[0]) + m[0]);
	});
	const double want = kCost[3] / (kCost[1] + 2 * (kCost[2] - kCost[0]) + kCost[0]);
	EXPECT_NEAR(floor, want, 0.02 * want);
}

TEST_P(interleaved_drift, timing_in_phases_would_miss_the_ratio)
{
	// The kinds one after the other, each all its rounds at once.
	machine m(GetParam(), run_length());
	std::vector<std::vector<double>> figures(kCost.size());
	for (std::size_t k = 0; k < kCost.size(); ++k)
		for (int r = 0; r < kRounds; ++r)
			figures[k].push_back(m.batch(k));
	double worst = 0;
	for (std::size_t k = 1; k < kCost.size(); ++k) {
		const double ratio = bench::median(figures[k]) / bench::median(figures[0]);
		worst = std::max(worst, std::abs(ratio / (kCost[k] / kCost[0]) - 1));
	}
	EXPECT_GT(worst, 0.15);
}

TEST(interleaved, one_median_per_kind_falls_either_side_of_a_step)
{
	// Half the run at one speed, half at another: over the whole run a
	// kind's median lands on either speed, and the ratio of two kinds that
	// landed apart carries the step; block by block it does not.
	const drift_case step = drifts()[0];
	ASSERT_EQ(step.name, "step_by_half");
	machine m(step, run_length());
	const auto figures = bench::interleaved(kCost.size(), kRounds, [&m](std::size_t k) { return m.batch(k); });
	double worst_whole = 0;
	double worst_blocked = 0;
	for (std::size_t k = 1; k < kCost.size(); ++k) {
		const double want = kCost[k] / kCost[0];
		const double whole = bench::median(figures[k]) / bench::median(figures[0]);
		const double blocked = bench::blocked_ratio(
			figures, kBlocks, [k](const std::vector<double> &medians) { return medians[k] / medians[0]; });
		worst_whole = std::max(worst_whole, std::abs(whole / want - 1));
		worst_blocked = std::max(worst_blocked, std::abs(blocked / want - 1));
	}
	EXPECT_GT(worst_whole, 0.1);
	EXPECT_LT(worst_blocked, 0.02);
}

TEST(blocked_ratio, takes_each_block_apart_and_the_median_of_their_ratios)
{
	// Two kinds, six rounds in three blocks of two: the ratios of the
	// blocks' medians are 2, 3 and 10; their median is 3.
	const std::vector<std::vector<double>> figures = {{1, 1, 2, 2, 1, 1}, {2, 2, 6, 6, 10, 10}};
	auto ratio = [](const std::vector<double> &m) { return m[1] / m[0]; };
	EXPECT_DOUBLE_EQ(bench::blocked_ratio(figures, 3, ratio), 3);
	// One block: the medians of the whole run, 1 and 6.
	EXPECT_DOUBLE_EQ(bench::blocked_ratio(figures, 1, ratio), 6);
	// More blocks than rounds: one round a block; ratios 2, 2, 3, 3, 10, 10.
	EXPECT_DOUBLE_EQ(bench::blocked_ratio(figures, 100, ratio), 3);
}

INSTANTIATE_TEST_SUITE_P(bench, interleaved_drift, ::testing::ValuesIn(drifts()),
			 [](const ::testing::TestParamInfo<drift_case> &info) { return info.param.name; });

TEST(interleaved, every_kind_takes_every_place_equally_often)
{
	// Which place in its round each batch of each kind ran in; the first
	// round is the warm-up, whose figures are dropped.
	constexpr std::size_t kinds = 3;
	constexpr int rounds = 6;
	std::vector<std::vector<int>> places(kinds);
	int calls = 0;
	const auto figures = bench::interleaved(kinds, rounds, [&](std::size_t k) {
		places[k].push_back(calls % static_cast<int>(kinds));
		++calls;
		return static_cast<double>(calls);
	});
	ASSERT_EQ(calls, static_cast<int>(kinds) * (rounds + 1));
	for (std::size_t k = 0; k < kinds; ++k) {
		ASSERT_EQ(places[k].size(), static_cast<std::size_t>(rounds + 1)) << "kind " << k;
		std::vector<int> count(kinds);
		for (std::size_t i = 1; i < places[k].size(); ++i)
			++count[static_cast<std::size_t>(places[k][i])];
		EXPECT_EQ(count, std::vector<int>(kinds, rounds / static_cast<int>(kinds))) << "kind " << k;
		// The figures kept are those of the counted rounds, in order:
		// each later than the one before, none from the warm-up.
		ASSERT_EQ(figures[k].size(), static_cast<std::size_t>(rounds));
		EXPECT_GT(figures[k].front(), static_cast<double>(kinds));
		EXPECT_TRUE(std::is_sorted(figures[k].begin(), figures[k].end()));
	}
}

struct quantile_case {
	std::string name;
	std::vector<double> samples;
	double q;
	double want;
};

void PrintTo(const quantile_case &c, std::ostream *os)
{
	*os << c.name;
}

class quantiles : public ::testing::TestWithParam<quantile_case> {};

TEST_P(quantiles, interpolate_between_the_nearest_ranks)
{
	EXPECT_DOUBLE_EQ(bench::quantile(GetParam().samples, GetParam().q), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(bench, quantiles,
			 ::testing::Values(quantile_case{"median_of_odd_count", {5, 1, 3}, 0.5, 3},
					   quantile_case{"median_of_even_count", {4, 1, 3, 2}, 0.5, 2.5},
					   quantile_case{"lowest", {7, 2, 9}, 0, 2},
					   quantile_case{"highest", {7, 2, 9}, 1, 9},
					   quantile_case{"no_samples", {}, 0.99, 0},
					   quantile_case{"quartile_between_ranks", {10, 20, 30, 40, 50}, 0.75, 40},
					   quantile_case{"quarter_way_between_ranks", {0, 8}, 0.25, 2},
					   quantile_case{"one_sample", {6}, 0.9, 6}),
			 [](const ::testing::TestParamInfo<quantile_case> &info) { return info.param.name; });

TEST(spread, is_the_interquartile_range_over_the_median)
{
	// Quartiles 2 and 6 (interpolated), median 4: (6 - 2) / 4.
	EXPECT_DOUBLE_EQ(bench::spread_percent({0, 2, 4, 6, 8}), 100);
	EXPECT_DOUBLE_EQ(bench::spread_percent({5, 5, 5}), 0);
	EXPECT_DOUBLE_EQ(bench::spread_percent({}), 0);
}

} // namespace
