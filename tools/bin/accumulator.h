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
        const page &p = page_of(s);
        const size_t i = s & page_mask_;
        if (p.last_granule[i] != granule_) {
            p.last_granule[i] = granule_;
            ++p.granules[i];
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
    size_t bins() const { return slots_; }
    int64_t bin_of_slot(size_t s) const { return page_of(s).bins[s & page_mask_]; }
    int32_t granules_of_slot(size_t s) const { return page_of(s).granules[s & page_mask_]; }
    const totals &at_slot(size_t s, size_t product) const { return slot_totals(s)[product]; }
    // The products() totals of a slot, side by side; they stay where they
    // are while slots are made.
    totals *slot_totals(size_t s) { return &page_of(s).totals_of[(s & page_mask_) * products_]; }
    const totals *slot_totals(size_t s) const { return &page_of(s).totals_of[(s & page_mask_) * products_]; }
    // Slot of a bin; -1 when the bin holds nothing.
    int64_t find(int64_t bin) const;
    // Slots in increasing bin order.
    std::vector<size_t> sorted_slots() const;

    // Totals read back from a binned file: added to what the bin holds, with
    // its granule count. `per_product` holds products() totals. Throws error
    // for counts that would overflow, with the bin added to in part.
    void add_totals(int64_t bin, int32_t granules, const totals *per_product);
    // The same for n bins of the grid at once: granules[i] and the products()
    // totals at per_product[i * products()] are bins[i]'s.
    void add_totals(size_t n, const int64_t *bins, const int32_t *granules, const totals *per_product);

    // Adds everything another accumulator holds; other_product[k] is the
    // product of this one that product k of the other maps to. Throws error
    // when the grids differ.
    void merge(const accumulator &other, const std::vector<size_t> &other_product);

   private:
    // Memory taken from the system in large pieces: a run's hundreds of
    // thousands of slots take a few dozen of them.
    class region {
       public:
        explicit region(size_t bytes);
        region(region &&o) noexcept : at_(o.at_), size_(o.size_) { o.at_ = nullptr; }
        region &operator=(region &&o) noexcept;
        ~region();
        char *at() const { return at_; }

       private:
        char *at_ = nullptr;
        size_t size_ = 0;
    };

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
        return r.table[(bin - 1) & (BLOCK - 1)];
    }
    uint32_t *table_of(int64_t block);
    size_t new_slot(int64_t bin);
    void add_page();
    [[noreturn]] static void overflow(int64_t bin);

    // Slots in pages of a power of two of them, each page one region: the
    // totals of its slots, then their bins, granule counts and last
    // granules. A growing grid never copies them.
    struct page {
        totals *totals_of;
        int64_t *bins;
        int32_t *granules;
        uint32_t *last_granule;  // granule that last reached the bin
    };
    const page &page_of(size_t s) const { return pages_[s >> page_bits_]; }

    l2bin::grid grid_;
    size_t products_;
    int64_t total_bins_;
    int page_bits_;
    size_t page_mask_;
    std::unordered_map<int64_t, uint32_t *> blocks_;  // block -> its table
    std::vector<region> table_memory_;
    size_t tables_used_ = 0;  // of this run; the rest are kept for clear
    struct recent_block {
        int64_t block = INT64_MIN;  // none
        uint32_t *table = nullptr;
    };
    static constexpr size_t RECENT = 64;
    recent_block recent_[RECENT];
    std::vector<region> page_memory_;
    std::vector<page> pages_;
    size_t pages_used_ = 0;  // pages of this run; the rest are kept for clear
    size_t slots_ = 0;
    uint32_t granule_ = 1;
    bool granule_used_ = false;
};

}  // namespace l2bin

#endif
