// The floor under a line-by-line read of the big granule: inflating the
// stored chunks of every data set that readL2 touches, alone (bytes read into
// memory beforehand, no unshuffle, no copy, no conversion), with each
// inflater, timed in pairs with the limit (paired.h):
//   floor_libdeflate  libdeflate_zlib_decompress (the chunk decoder's)
//   floor_isal        ISA-L's isal_inflate_stateless, zlib wrapper checked
//   floor_zlib        zlib's uncompress (what HDF5's and HDF4's deflate run)
// netCDF4 with all three; HDF4 (the same chunks as zlib streams of big-endian
// values) with libdeflate, the decoder's. Every inflater's output is checked
// against zlib's before timing.
#include <benchmark/benchmark.h>
#include <hdf5.h>
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "paired.h"
#include "support.h"

namespace {

using l2bench::size_class;
using l2sample::format;

using chunk = l2bench::stored_chunk;

// The stored bytes of every chunk of the data sets readL2 reads.
std::vector<chunk> stored_chunks(const std::string &path, const std::vector<l2bench::limit_item> &items) {
    std::vector<std::string> names;
    for (const l2bench::limit_item &it : items) names.push_back("/geophysical_data/" + it.var);
    for (const char *n : {"l2_flags", "eng_qual", "s_flags", "nflag", "pixnum"})
        names.push_back(std::string("/geophysical_data/") + n);
    for (const char *n : {"longitude", "latitude"}) names.push_back(std::string("/navigation_data/") + n);

    std::vector<chunk> out;
    const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    if (file < 0) throw std::runtime_error("H5Fopen " + path);
    for (const std::string &name : names) {
        const hid_t ds = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
        if (ds < 0) throw std::runtime_error("H5Dopen2 " + name);
        const hid_t dcpl = H5Dget_create_plist(ds), space = H5Dget_space(ds), type = H5Dget_type(ds);
        const int rank = H5Sget_simple_extent_ndims(space);
        hsize_t dims[8], first[8];
        H5Pget_chunk(dcpl, rank, dims);
        size_t decoded = H5Tget_size(type);
        for (int d = 0; d < rank; ++d) decoded *= dims[d];
        hsize_t n = 0;
        H5Dget_num_chunks(ds, space, &n);
        for (hsize_t i = 0; i < n; ++i) {
            unsigned mask = 0;
            haddr_t addr;
            hsize_t size = 0;
            H5Dget_chunk_info(ds, space, i, first, &mask, &addr, &size);
            chunk c;
            c.stored.resize(size);
            c.decoded = decoded;
            uint32_t filters = 0;
            if (H5Dread_chunk(ds, H5P_DEFAULT, first, &filters, c.stored.data()) < 0)
                throw std::runtime_error("H5Dread_chunk " + name);
            out.push_back(std::move(c));
        }
        H5Tclose(type);
        H5Sclose(space);
        H5Pclose(dcpl);
        H5Dclose(ds);
    }
    H5Fclose(file);
    return out;
}

using inflater = std::function<bool(const chunk &, unsigned char *)>;

bool with_zlib(const chunk &c, unsigned char *out) {
    uLongf n = c.decoded;
    return uncompress(out, &n, c.stored.data(), c.stored.size()) == Z_OK && n == c.decoded;
}

inflater with_libdeflate() {
    std::shared_ptr<libdeflate_decompressor> d(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    return [d](const chunk &c, unsigned char *out) {
        size_t n = 0;
        return libdeflate_zlib_decompress(d.get(), c.stored.data(), c.stored.size(), out, c.decoded, &n) ==
                   LIBDEFLATE_SUCCESS &&
               n == c.decoded;
    };
}

inflater with_isal() {
    auto state = std::make_shared<inflate_state>();
    return [state](const chunk &c, unsigned char *out) {
        isal_inflate_init(state.get());
        state->crc_flag = ISAL_ZLIB;
        state->next_in = const_cast<unsigned char *>(c.stored.data());
        state->avail_in = static_cast<uint32_t>(c.stored.size());
        state->next_out = out;
        state->avail_out = static_cast<uint32_t>(c.decoded);
        return isal_inflate_stateless(state.get()) == ISAL_DECOMP_OK && state->total_out == c.decoded;
    };
}

// Each inflater over the chunks, in pairs with the limit of their format.
void register_floor(format fmt, std::shared_ptr<const std::vector<chunk>> chunks,
                    std::vector<std::pair<std::string, inflater>> inflaters) {
    const std::string path = l2bench::granule(fmt, size_class::big);
    const std::vector<l2bench::limit_item> items =
        l2bench::reader_items(path, l2bench::product_list(fmt, size_class::big));
    size_t largest = 0;
    for (const chunk &c : *chunks) largest = std::max(largest, c.decoded);

    // Every inflater must give zlib's bytes.
    std::vector<unsigned char> want(largest), got(largest);
    for (const auto &f : inflaters)
        for (const chunk &c : *chunks)
            if (!with_zlib(c, want.data()) || !f.second(c, got.data()) ||
                std::memcmp(want.data(), got.data(), c.decoded))
                throw std::runtime_error(f.first + ": output differs from zlib's");

    const std::function<void()> limit = l2bench::limit_run(fmt, path, items);
    auto out = std::make_shared<std::vector<unsigned char>>(largest);
    for (const auto &f : inflaters) {
        const inflater fn = f.second;
        l2bench::register_pair(
            f.first + (fmt == format::netcdf ? "/netcdf" : "/hdf4"),
            [=] {
                for (const chunk &c : *chunks)
                    if (!fn(c, out->data())) throw std::runtime_error("inflate failed");
                benchmark::DoNotOptimize(out->data());
            },
            limit);
    }
}

void register_all() {
    const std::string nc = l2bench::granule(format::netcdf, size_class::big);
    register_floor(
        format::netcdf,
        std::make_shared<const std::vector<chunk>>(stored_chunks(
            nc, l2bench::reader_items(nc, l2bench::product_list(format::netcdf, size_class::big)))),
        {{"floor_libdeflate", with_libdeflate()}, {"floor_isal", with_isal()}, {"floor_zlib", with_zlib}});
    const std::string h4 = l2bench::granule(format::hdf4, size_class::big);
    register_floor(format::hdf4,
                   std::make_shared<const std::vector<chunk>>(l2bench::hdf4_stored_chunks(
                       h4, l2bench::reader_items(h4, l2bench::product_list(format::hdf4, size_class::big)))),
                   {{"floor_libdeflate", with_libdeflate()}});
}

}  // namespace

int main(int argc, char **argv) {
    l2bench::parse_data_dir(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
