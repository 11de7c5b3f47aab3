// The sparse accumulator: slots in the order bins are first reached.
#include "accumulator.h"

#include <algorithm>

namespace l2bin {

accumulator::accumulator(int32_t rows, size_t products)
    : grid_(rows), products_(products), total_bins_(grid_.total_bins()) {
    if (products == 0) throw error("binning needs at least one product");
}

void accumulator::begin_granule() {
    if (granule_used_) ++granule_;
    granule_used_ = false;
}

void accumulator::clear() {
    blocks_.clear();
    entries_.clear();
    std::fill(recent_, recent_ + RECENT, recent_block{});
    bins_.clear();
    granules_.clear();
    last_granule_.clear();
    pages_used_ = 0;
    granule_ = 1;
    granule_used_ = false;
}

size_t accumulator::new_slot(int64_t bin) {
    const size_t s = bins_.size();
    bins_.push_back(bin);
    granules_.push_back(0);
    last_granule_.push_back(0);
    const size_t at = s & (PAGE - 1);
    if (at == 0) {
        if (pages_used_ == pages_.size()) pages_.emplace_back(new totals[PAGE * products_]);
        ++pages_used_;
    }
    totals *t = &pages_[s >> PAGE_BITS][at * products_];
    std::fill(t, t + products_, totals{});  // a kept page holds an earlier run's
    return s;
}

size_t accumulator::table_of(int64_t block) {
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
        it = blocks_.emplace(block, entries_.size()).first;
        entries_.resize(entries_.size() + BLOCK, 0);
    }
    return it->second;
}

int64_t accumulator::find(int64_t bin) const {
    if (bin < 1 || bin > total_bins_) return -1;
    auto it = blocks_.find((bin - 1) >> BLOCK_BITS);
    if (it == blocks_.end()) return -1;
    const uint32_t e = entries_[it->second + static_cast<size_t>((bin - 1) & (BLOCK - 1))];
    return static_cast<int64_t>(e) - 1;
}

// The block tables hold the slots in bin order already: only the blocks,
// some 60 times fewer than the bins, are sorted.
std::vector<size_t> accumulator::sorted_slots() const {
    std::vector<std::pair<int64_t, size_t>> blocks(blocks_.begin(), blocks_.end());
    std::sort(blocks.begin(), blocks.end());
    std::vector<size_t> order;
    order.reserve(bins_.size());
    for (const auto &b : blocks)
        for (size_t k = 0; k < static_cast<size_t>(BLOCK); ++k)
            if (const uint32_t e = entries_[b.second + k]) order.push_back(e - 1);
    return order;
}

void accumulator::add_totals(int64_t bin, int32_t granules, const totals *per_product) {
    add_totals(1, &bin, &granules, per_product);
}

void accumulator::add_totals(size_t n, const int64_t *bins, const int32_t *granules,
                             const totals *per_product) {
    // Added to the zeros of a new slot, not copied there: a sum of -0 ends
    // as +0, as it does bin by bin.
    for (size_t i = 0; i < n; ++i) {
        const size_t s = slot(bins[i]);
        granules_[s] += granules[i];
        totals *t = slot_totals(s);
        const totals *from = per_product + i * products_;
        for (size_t p = 0; p < products_; ++p) {
            t[p].sum += from[p].sum;
            t[p].sum_squares += from[p].sum_squares;
            t[p].observations += from[p].observations;
            t[p].weight += from[p].weight;
        }
    }
}

void accumulator::merge(const accumulator &other, const std::vector<size_t> &other_product) {
    if (other.grid_.rows() != grid_.rows())
        throw error("grids of " + std::to_string(grid_.rows()) + " and " +
                    std::to_string(other.grid_.rows()) + " rows cannot be merged");
    if (other_product.size() != other.products_ || other.products_ != products_)
        throw error("accumulators of different products cannot be merged");
    std::vector<totals> mapped(products_);
    for (size_t s = 0; s < other.bins_.size(); ++s) {
        for (size_t k = 0; k < products_; ++k) mapped[other_product[k]] = other.at_slot(s, k);
        add_totals(other.bins_[s], other.granules_[s], mapped.data());
    }
}

}  // namespace l2bin
