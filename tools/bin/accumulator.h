// The sparse accumulator of a Level-3 binning run.
//
// Per bin and product: the sum of the values, the sum of their squares, the
// number of observations and the weight (sum of contributions), in double
// precision; per bin, the number of granules that contributed. Only bins that
// receive an observation take a slot (and their block of 64 bins a table of
// 256 bytes), so a fine grid costs what the data cover, not what the grid holds.
#ifndef L2SWATH_TOOLS_BIN_ACCUMULATOR_H
#define L2SWATH_TOOLS_BIN_ACCUMULATOR_H

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "grid.h"

namespace l2bin {

class accumulator {
   public:
    // Throws error for a grid that cannot be made or no products.
    accumulator(int32_t rows, size_t products);

    const l2bin::grid &grid() const { return grid_; }
    size_t products() const { return products_; }

    // Observations after this call come from another granule: each bin they
    // reach counts it once, whichever products they are of.
    void begin_granule();

    // Empties it for another run on the same grid, keeping its memory, so
    // that a worker binning granule after granule stops faulting in pages.
    void clear();

    // One observation of a product in a bin: value x with weight w adds w*x
    // to the sum, w*x*x to the sum of squares, 1 to the observations and w to
    // the weight. Centre binning gives each pixel weight 1; area weighting
    // gives it the fraction of the bin it covers. Throws error for a number
    // that is no bin of the grid; product must be below products().
    void add(int64_t bin, size_t product, double x, double w = 1.0) {
        add_to_slot(touch(bin), product, x, w);
    }

    // The same in two steps, for several products of one pixel: touch finds
    // (or makes) the bin's slot and counts the current granule there.
    size_t touch(int64_t bin) {
        const size_t s = slot(bin);
        if (last_granule_[s] != granule_) {
            last_granule_[s] = granule_;
            ++granules_[s];
        }
        granule_used_ = true;
        return s;
    }
    void add_to_slot(size_t s, size_t product, double x, double w = 1.0) {
        totals &t = slot_totals(s)[product];
        const double wx = w * x;
        t.sum += wx;
        t.sum_squares += wx * x;
        t.observations += 1;
        t.weight += w;
    }

    struct totals {
        double sum = 0, sum_squares = 0;
        int64_t observations = 0;
        double weight = 0;
    };

    // Bins holding data, and their contents, by slot (order of first touch).
    size_t bins() const { return bins_.size(); }
    int64_t bin_of_slot(size_t s) const { return bins_[s]; }
    int32_t granules_of_slot(size_t s) const { return granules_[s]; }
    const totals &at_slot(size_t s, size_t product) const { return slot_totals(s)[product]; }
    // The products() totals of a slot, side by side; they stay where they
    // are while slots are made.
    totals *slot_totals(size_t s) { return &pages_[s >> PAGE_BITS][(s & (PAGE - 1)) * products_]; }
    const totals *slot_totals(size_t s) const {
        return &pages_[s >> PAGE_BITS][(s & (PAGE - 1)) * products_];
    }
    // Slot of a bin; -1 when the bin holds nothing.
    int64_t find(int64_t bin) const;
    // Slots in increasing bin order.
    std::vector<size_t> sorted_slots() const;

    // Totals read back from a binned file: added to what the bin holds, with
    // its granule count. `per_product` holds products() totals.
    void add_totals(int64_t bin, int32_t granules, const totals *per_product);
    // The same for n bins of the grid at once: granules[i] and the products()
    // totals at per_product[i * products()] are bins[i]'s.
    void add_totals(size_t n, const int64_t *bins, const int32_t *granules, const totals *per_product);

    // Adds everything another accumulator holds; other_product[k] is the
    // product of this one that product k of the other maps to. Throws error
    // when the grids differ.
    void merge(const accumulator &other, const std::vector<size_t> &other_product);

   private:
    // The slot index: bins in blocks of BLOCK consecutive numbers, each block
    // reached with a table of its bins' slots. Pixels that follow each other
    // mostly stay in one block, which is looked up once for them.
    static constexpr int BLOCK_BITS = 6;
    static constexpr int64_t BLOCK = int64_t{1} << BLOCK_BITS;

    size_t slot(int64_t bin) {
        if (bin < 1 || bin > total_bins_) grid_.checked_row(bin);  // throws
        uint32_t &e = entry(bin);
        if (e == 0) e = static_cast<uint32_t>(new_slot(bin)) + 1;
        return e - 1;
    }
    // The table entry of a bin of the grid (slot + 1, 0 for none), its table
    // made when the block is first reached. The blocks reached last are kept
    // by their low bits: a line crosses a few rows, each its own block, back
    // and forth, and the hash table is asked only for a block not kept.
    uint32_t &entry(int64_t bin) {
        const int64_t block = (bin - 1) >> BLOCK_BITS;
        recent_block &r = recent_[static_cast<size_t>(block) & (RECENT - 1)];
        if (r.block != block) r = {block, table_of(block)};
        return entries_[r.table + static_cast<size_t>((bin - 1) & (BLOCK - 1))];
    }
    size_t table_of(int64_t block);
    size_t new_slot(int64_t bin);

    // Totals in pages of PAGE slots: a growing grid never copies them, and
    // every page is touched once.
    static constexpr int PAGE_BITS = 12;
    static constexpr size_t PAGE = size_t{1} << PAGE_BITS;

    l2bin::grid grid_;
    size_t products_;
    int64_t total_bins_;
    std::unordered_map<int64_t, size_t> blocks_;  // block -> its table's first entry
    std::vector<uint32_t> entries_;
    struct recent_block {
        int64_t block = INT64_MIN;  // none
        size_t table = 0;
    };
    static constexpr size_t RECENT = 64;
    recent_block recent_[RECENT];
    std::vector<int64_t> bins_;
    std::vector<int32_t> granules_;
    std::vector<uint32_t> last_granule_;            // granule that last reached the bin
    std::vector<std::unique_ptr<totals[]>> pages_;  // (slot % PAGE) * products + product
    size_t pages_used_ = 0;                         // pages of this run; the rest are kept for clear
    uint32_t granule_ = 1;
    bool granule_used_ = false;
};

}  // namespace l2bin

#endif
