// SPDX-License-Identifier: GPL-2.0
// Interleaved timing: every kind of call is measured in small batches that
// alternate in one loop, so that a drift of the machine's speed (an emulator
// whose host is busy with other work, a CPU that is throttled) falls on all
// kinds alike, and each kind's figure is the median of its batches. Kinds
// timed in phases of their own would each see whatever speed the machine had
// during that phase, and ratios between them would follow the machine.
//
// Plain C++ with the standard library: the guest's benchmark and the host's
// tests of the schedule share it.
#ifndef SENSOREVENT_BENCH_INTERLEAVE_H
#define SENSOREVENT_BENCH_INTERLEAVE_H

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace bench {

// The value below which a fraction q (0..1) of the samples lie, interpolated
// between the two nearest ranks; 0 for no samples.
inline double quantile(std::vector<double> v, double q)
{
	if (v.empty())
		return 0;
	std::sort(v.begin(), v.end());
	const double pos = q * static_cast<double>(v.size() - 1);
	const auto lo = static_cast<std::size_t>(pos);
	const std::size_t hi = std::min(lo + 1, v.size() - 1);
	const double frac = pos - static_cast<double>(lo);
	return v[lo] + (v[hi] - v[lo]) * frac;
}

inline double median(std::vector<double> v)
{
	return quantile(std::move(v), 0.5);
}

// The interquartile range relative to the median, in percent: how much the
// batches of one kind scatter.
inline double spread_percent(const std::vector<double> &v)
{
	const double m = median(v);
	return m > 0 ? (quantile(v, 0.75) - quantile(v, 0.25)) / m * 100 : 0;
}

// Runs `rounds` rounds; in each, every kind once, kind (k + round) % kinds in
// place k, so that each kind takes every place in turn and none is always the
// first after a pause. run(kind) times one batch of that kind and returns its
// figure (time per call, or a rate). A first round is run and dropped: it
// warms caches and faults pages in. Returns the figures, one vector per kind,
// in the order of the rounds.
template <typename RunBatch>
std::vector<std::vector<double>> interleaved(std::size_t kinds, int rounds, RunBatch &&run)
{
	std::vector<std::vector<double>> out(kinds);
	for (std::size_t k = 0; k < kinds; ++k)
		run(k);
	for (int r = 0; r < rounds; ++r) {
		for (std::size_t k = 0; k < kinds; ++k) {
			const std::size_t kind = (k + static_cast<std::size_t>(r)) % kinds;
			out[kind].push_back(run(kind));
		}
	}
	return out;
}

// A ratio between kinds, taken from their medians block by block: the rounds
// are cut into `blocks` consecutive blocks, ratio(medians) is evaluated on
// the medians of each kind within each block, and the median of those is
// the figure. Interleaving gives every kind the same mix of the machine's
// speeds, but where the machine spends about half the run at one speed and
// half at another, a kind's median may fall on either side, and two kinds
// on different sides would put the whole difference into their ratio. A
// change of speed falls in one block only, where it spoils that block's
// ratio and no other.
template <typename Ratio>
double blocked_ratio(const std::vector<std::vector<double>> &figures, std::size_t blocks, Ratio &&ratio)
{
	const std::size_t rounds = figures.empty() ? 0 : figures[0].size();
	blocks = std::max<std::size_t>(1, std::min(blocks, rounds));
	std::vector<double> ratios;
	for (std::size_t b = 0; b < blocks; ++b) {
		const std::size_t from = b * rounds / blocks;
		const std::size_t to = (b + 1) * rounds / blocks;
		std::vector<double> medians;
		for (const std::vector<double> &kind : figures) {
			const auto first = kind.begin() + static_cast<std::ptrdiff_t>(std::min(from, kind.size()));
			const auto last = kind.begin() + static_cast<std::ptrdiff_t>(std::min(to, kind.size()));
			medians.push_back(median(std::vector<double>(first, last)));
		}
		ratios.push_back(ratio(medians));
	}
	return median(ratios);
}

} // namespace bench

#endif
