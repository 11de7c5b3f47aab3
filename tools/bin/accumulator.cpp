// The sparse accumulator: slots in the order bins are first reached.
#include "accumulator.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <string>

namespace l2bin {

namespace {

// A page of slots holds about this much: few regions, little left unused.
constexpr size_t PAGE_BYTES = size_t{1} << 20;

// Slot bytes: the totals, the bin, the granule count, the last granule.
size_t slot_bytes(size_t products) {
    return products * sizeof(accumulator::totals) + sizeof(int64_t) + sizeof(int32_t) + sizeof(uint32_t);
}

int page_bits_for(size_t products) {
    int bits = 6;
    while ((size_t{1} << bits) * slot_bytes(products) < PAGE_BYTES) ++bits;
    return bits;
}

}  // namespace

// Its pages are made in one go: a fault for each of them costs more than
// the clearing they need anyway.
accumulator::region::region(size_t bytes) : size_(bytes) {
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    at_ = static_cast<char *>(p);
}

accumulator::region &accumulator::region::operator=(region &&o) noexcept {
    if (this != &o) {
        if (at_) munmap(at_, size_);
        at_ = o.at_;
        size_ = o.size_;
        o.at_ = nullptr;
    }
    return *this;
}

accumulator::region::~region() {
    if (at_) munmap(at_, size_);
}

accumulator::accumulator(int32_t rows, size_t products)
    : grid_(rows),
      products_(products),
      total_bins_(grid_.total_bins()),
      page_bits_(page_bits_for(products)),
      page_mask_((size_t{1} << page_bits_) - 1) {
    if (products == 0) throw error("binning needs at least one product");
}

void accumulator::begin_granule() {
    if (granule_used_) ++granule_;
    granule_used_ = false;
}

void accumulator::clear() {
    blocks_.clear();
    tables_used_ = 0;
    std::fill(recent_, recent_ + RECENT, recent_block{});
    slots_ = 0;
    pages_used_ = 0;
    granule_ = 1;
    granule_used_ = false;
}

void accumulator::add_page() {
    const size_t n = page_mask_ + 1;
    page_memory_.emplace_back(n * slot_bytes(products_));
    char *at = page_memory_.back().at();
    page p{};
    p.totals_of = reinterpret_cast<totals *>(at);
    p.bins = reinterpret_cast<int64_t *>(at + n * products_ * sizeof(totals));
    p.granules = reinterpret_cast<int32_t *>(p.bins + n);
    p.last_granule = reinterpret_cast<uint32_t *>(p.granules + n);
    pages_.push_back(p);
}

size_t accumulator::new_slot(int64_t bin) {
    const size_t s = slots_;
    const size_t at = s & page_mask_;
    if (at == 0) {
        if (pages_used_ == pages_.size()) add_page();
        ++pages_used_;
    }
    ++slots_;
    const page &p = page_of(s);
    p.bins[at] = bin;
    p.granules[at] = 0;
    p.last_granule[at] = 0;
    totals *t = p.totals_of + at * products_;
    std::fill(t, t + products_, totals{});  // a kept page holds an earlier run's
    return s;
}

uint32_t *accumulator::table_of(int64_t block) {
    static constexpr size_t TABLES = PAGE_BYTES / (BLOCK * sizeof(uint32_t));
    auto it = blocks_.find(block);
    if (it != blocks_.end()) return it->second;
    const size_t t = tables_used_++;
    if (t / TABLES == table_memory_.size()) table_memory_.emplace_back(TABLES * BLOCK * sizeof(uint32_t));
    uint32_t *table = reinterpret_cast<uint32_t *>(table_memory_[t / TABLES].at()) + (t % TABLES) * BLOCK;
    std::fill(table, table + BLOCK, 0);  // a kept one holds an earlier run's
    blocks_.emplace(block, table);
    return table;
}

int64_t accumulator::find(int64_t bin) const {
    if (bin < 1 || bin > total_bins_) return -1;
    auto it = blocks_.find((bin - 1) >> BLOCK_BITS);
    if (it == blocks_.end()) return -1;
    const uint32_t e = it->second[(bin - 1) & (BLOCK - 1)];
    return static_cast<int64_t>(e) - 1;
}

// The block tables hold the slots in bin order already: only the blocks,
// some 60 times fewer than the bins, are sorted.
std::vector<size_t> accumulator::sorted_slots() const {
    std::vector<std::pair<int64_t, const uint32_t *>> blocks(blocks_.begin(), blocks_.end());
    std::sort(blocks.begin(), blocks.end());
    std::vector<size_t> order;
    order.reserve(slots_);
    for (const auto &b : blocks)
        for (size_t k = 0; k < static_cast<size_t>(BLOCK); ++k)
            if (const uint32_t e = b.second[k]) order.push_back(e - 1);
    return order;
}

void accumulator::overflow(int64_t bin) {
    throw error("the counts of bin " + std::to_string(bin) + " overflow");
}

void accumulator::add_totals(int64_t bin, int32_t granules, const totals *per_product) {
    add_totals(1, &bin, &granules, per_product);
}

void accumulator::add_totals(size_t n, const int64_t *bins, const int32_t *granules,
                             const totals *per_product) {
    // Added to the zeros of a new slot, not copied there: a sum of -0 ends
    // as +0, as it does bin by bin.
    // Counts of forged files could pass their type, which would wrap them.
    for (size_t i = 0; i < n; ++i) {
        const size_t s = slot(bins[i]);
        int32_t &g = page_of(s).granules[s & page_mask_];
        if (__builtin_add_overflow(g, granules[i], &g)) overflow(bins[i]);
        totals *t = slot_totals(s);
        const totals *from = per_product + i * products_;
        for (size_t p = 0; p < products_; ++p) {
            t[p].sum += from[p].sum;
            t[p].sum_squares += from[p].sum_squares;
            if (__builtin_add_overflow(t[p].observations, from[p].observations, &t[p].observations))
                overflow(bins[i]);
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
    for (size_t s = 0; s < other.slots_; ++s) {
        for (size_t k = 0; k < products_; ++k) mapped[other_product[k]] = other.at_slot(s, k);
        add_totals(other.bin_of_slot(s), other.granules_of_slot(s), mapped.data());
    }
}

}  // namespace l2bin
