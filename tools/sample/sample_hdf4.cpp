// HDF4 backend of the sample writer: every data set at the root of an SD file.
// This is the writer's only translation unit that includes mfhdf.h.
#include <mfhdf.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sample_internal.h"

namespace l2sample {
namespace {

// The number type a data set is created with. write_lines and write_whole pass their data on as a
// bare pointer, so the caller's buffer must already hold elements of this type.
int32 hdf_type_of(vtype t) {
    switch (t) {
        case vtype::int8:
            return DFNT_INT8;
        case vtype::uint8:
            return DFNT_UINT8;
        case vtype::int16:
            return DFNT_INT16;
        case vtype::int32:
            return DFNT_INT32;
        case vtype::float32:
            return DFNT_FLOAT32;
        case vtype::text:
            return DFNT_CHAR8;
    }
    return DFNT_CHAR8;
}

// One SD file being written. define must come before the write calls, as it fills sds_ in the
// order of lay.vars and the index they take is a position in that list.
class hdf4_sink final : public sink {
   public:
    // DFACC_CREATE replaces a file already at this path. If SDstart fails, the throw leaves no
    // object, so the destructor does not run.
    hdf4_sink(const std::string &path, const options &opt) : path_(path), opt_(opt) {
        sd_ = SDstart(path.c_str(), DFACC_CREATE);
        if (sd_ == FAIL) fail("SDstart");
    }
    // After a failed write HDF4 cannot end a chunked data set (it crashes
    // syncing the chunk cache): the handles of a file being discarded are left.
    ~hdf4_sink() override {
        // The result is dropped here; a caller that must know whether the file was ended properly
        // calls close first, after which this finds nothing left to end.
        if (!failed_) end();
    }

    void define(const layout &lay) override {
        for (const var &v : lay.vars) {
            std::vector<int32> extent;
            for (int d : v.dims) extent.push_back(static_cast<int32>(lay.dims[d].len));
            const int32 id = SDcreate(sd_, v.name.c_str(), hdf_type_of(v.type),
                                      static_cast<int32>(extent.size()), extent.data());
            if (id == FAIL) fail("SDcreate " + v.name);
            sds_.push_back({id, extent});
            for (size_t k = 0; k < v.dims.size(); ++k) {
                const int32 dim = SDgetdimid(id, static_cast<intn>(k));
                if (dim == FAIL || SDsetdimname(dim, lay.dims[v.dims[k]].name.c_str()) == FAIL)
                    fail("SDsetdimname " + v.name);
            }
            // A chunk spans the full extent of every dimension but the first: with chunk_lines
            // 128, a 2000 x 300 data set gets 128 x 300 chunks, and one of 100 lines gets 100 x
            // 300. HDF_CHUNK_DEF is a union whose members begin with the chunk lengths, so filling
            // comp also serves the uncompressed case.
            if (v.chunk && opt_.chunked) {
                HDF_CHUNK_DEF def;
                std::memset(&def, 0, sizeof def);
                int32 flags = HDF_CHUNK;
                for (size_t k = 0; k < extent.size(); ++k)
                    def.comp.chunk_lengths[k] =
                        k == 0 ? std::min<int32>(extent[0], opt_.chunk_lines) : extent[k];
                if (opt_.deflate > 0) {
                    def.comp.comp_type = COMP_CODE_DEFLATE;
                    def.comp.cinfo.deflate.level = opt_.deflate;
                    flags |= HDF_COMP;
                }
                if (SDsetchunk(id, def, flags) == FAIL) fail("SDsetchunk " + v.name);
            }
            for (const attr &a : v.attrs) put_attr(id, a);
        }
        // SDsetattr takes a file id as well as a data set id, so put_attr serves both.
        for (const attr &a : lay.globals) put_attr(sd_, a);
    }

    // Writes a block of whole lines. With extent 100 x 50, line0 20 and nlines 10, start is {20,
    // 0} and edge {10, 50}, so data must hold 500 values. The data set needs at least one
    // dimension, the first being the line.
    void write_lines(size_t i, int line0, int nlines, const void *data) override {
        const slot &s = sds_.at(i);
        std::vector<int32> start(s.extent.size(), 0), edge = s.extent;
        start[0] = line0;
        edge[0] = nlines;
        if (SDwritedata(s.id, start.data(), nullptr, edge.data(), const_cast<void *>(data)) == FAIL)
            fail("SDwritedata");
    }

    void write_whole(size_t i, const void *data) override {
        const slot &s = sds_.at(i);
        std::vector<int32> start(s.extent.size(), 0);
        // A null stride means contiguous values; the casts are there because SDwritedata takes
        // non-const pointers.
        if (SDwritedata(s.id, start.data(), nullptr, const_cast<int32 *>(s.extent.data()),
                        const_cast<void *>(data)) == FAIL)
            fail("SDwritedata");
    }

    void put_global(const attr &a) override { put_attr(sd_, a); }

    void close() override {
        if (!end()) fail("SDend");
    }

   private:
    struct slot {
        int32 id;
        std::vector<int32> extent;
    };

    // failed_ is set before the throw, so that the destructor run by unwinding skips end().
    [[noreturn]] void fail(const std::string &what) {
        failed_ = true;
        throw std::runtime_error("sample granule " + path_ + ": " + what + " failed");
    }

    // Ends every data set and the file; true when all went well.
    bool end() {
        bool ok = true;
        // SDendaccess stands before `&& ok` so that it still runs for the remaining data sets
        // after one has failed. The data sets are ended before the file.
        for (const slot &s : sds_) ok = SDendaccess(s.id) != FAIL && ok;
        sds_.clear();
        if (sd_ != FAIL) ok = SDend(sd_) != FAIL && ok;
        // With sds_ empty and sd_ at FAIL, a second call does nothing and returns true.
        sd_ = FAIL;
        return ok;
    }

    // SDsetattr reads raw memory as the given number type, so the values are first converted one
    // by one into a vector of exactly that type. Text is counted by its own length, without a
    // terminating zero.
    void put_attr(int32 id, const attr &a) {
        intn status;
        const int32 n = static_cast<int32>(a.values.size());
        switch (a.type) {
            case vtype::text:
                status = SDsetattr(id, a.name.c_str(), DFNT_CHAR8, static_cast<int32>(a.text.size()),
                                   a.text.data());
                break;
            case vtype::float32: {
                std::vector<float32> v(a.values.begin(), a.values.end());
                status = SDsetattr(id, a.name.c_str(), DFNT_FLOAT32, n, v.data());
                break;
            }
            case vtype::int8: {
                std::vector<int8> v(a.values.begin(), a.values.end());
                status = SDsetattr(id, a.name.c_str(), DFNT_INT8, n, v.data());
                break;
            }
            case vtype::uint8: {
                std::vector<uint8> v(a.values.begin(), a.values.end());
                status = SDsetattr(id, a.name.c_str(), DFNT_UINT8, n, v.data());
                break;
            }
            case vtype::int16: {
                std::vector<int16> v(a.values.begin(), a.values.end());
                status = SDsetattr(id, a.name.c_str(), DFNT_INT16, n, v.data());
                break;
            }
            case vtype::int32: {
                std::vector<int32> v(a.values.begin(), a.values.end());
                status = SDsetattr(id, a.name.c_str(), DFNT_INT32, n, v.data());
                break;
            }
            // A type with no case above becomes an error instead of leaving status unset.
            default:
                status = FAIL;
        }
        if (status == FAIL) fail("SDsetattr " + a.name);
    }

    std::string path_;
    options opt_;
    // FAIL also stands for "no file open", before SDstart and after end().
    int32 sd_ = FAIL;
    std::vector<slot> sds_;
    bool failed_ = false;
};

}  // namespace

// Throws std::runtime_error when the file cannot be created; the caller owns the sink.
std::unique_ptr<sink> make_hdf4_sink(const std::string &path, const options &opt) {
    return std::make_unique<hdf4_sink>(path, opt);
}

}  // namespace l2sample
