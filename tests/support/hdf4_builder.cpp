/*
 * Creates HDF4 test files over the SD interface. sds() defines a data set, sets its storage and
 * may write its values through put(); the id it returns stays in open_, from which close() or the
 * destructor ends access before ending the file. The methods that build the file pass library
 * results to check(), which sets failed_ before it throws, and a set failed_ keeps close() and the
 * destructor from touching the file again. stored_block() stands apart and reads a file that has
 * been closed.
 */
#include "hdf4_builder.h"

#define DATAINFO_MASTER  // SDgetdatainfo
#include <mfhdf.h>

#include <stdexcept>

namespace l2test {

hdf4_builder::hdf4_builder(const std::string &path) : path_(path) {
    sd_ = SDstart(path.c_str(), DFACC_CREATE);
    check(sd_ != FAIL, "SDstart", path);
}

// Errors are dropped here because a destructor must not throw; call close() to see them. After
// close() sd_ is -1 and nothing is done.
hdf4_builder::~hdf4_builder() {
    // After a failed call the file may be inconsistent: leave it rather than risk SDend.
    if (sd_ == -1 || failed_) return;
    for (int32 s : open_) SDendaccess(s);
    SDend(sd_);
}

// failed_ must be set before the throw: unwinding may run the destructor, which reads it.
void hdf4_builder::check(bool ok, const char *what, const std::string &name) {
    if (ok) return;
    failed_ = true;
    const char *msg = HEstring(static_cast<hdf_err_code_t>(HEvalue(1)));
    throw std::runtime_error(std::string(what) + "(" + name + ") in " + path_ + ": " + (msg ? msg : "?"));
}

// Storage settings come before the first write. The dimension test throws without check(), so
// failed_ stays false and the file can still be closed: {0, 5} passes, {5, 0} is refused at
// dimension 1.
int32_t hdf4_builder::sds(const std::string &name, int32_t type, const std::vector<int32_t> &dims,
                          const void *data, const std::vector<std::string> &dim_names,
                          const std::vector<int32_t> &chunks, int deflate, const sds_storage &more) {
    // HDF4 takes a zero first length as unlimited; a zero elsewhere makes
    // SDcreate fail and leaves the file in a state that SDend crashes on.
    for (size_t i = 0; i < dims.size(); ++i)
        if (dims[i] < 0 || (i > 0 && dims[i] == 0))
            throw std::runtime_error("HDF4 cannot hold dimension " + std::to_string(i) + " of length " +
                                     std::to_string(dims[i]) + " in " + name);
    std::vector<int32> d(dims.begin(), dims.end());
    int32 s = SDcreate(sd_, name.c_str(), type, static_cast<int32>(d.size()), d.data());
    check(s != FAIL, "SDcreate", name);
    open_.push_back(s);
    for (size_t i = 0; i < dim_names.size() && i < d.size(); ++i) {
        int32 dim = SDgetdimid(s, static_cast<intn>(i));
        check(dim != FAIL && SDsetdimname(dim, dim_names[i].c_str()) != FAIL, "SDsetdimname", dim_names[i]);
    }
    if (more.fill) check(SDsetfillvalue(s, const_cast<void *>(more.fill)) != FAIL, "SDsetfillvalue", name);
    if (!more.external.empty())
        check(SDsetexternalfile(s, more.external.c_str(), 0) != FAIL, "SDsetexternalfile", more.external);
    comp_info coded{};
    // Skipping Huffman needs the element size as its skip, 2 for 16-bit values; other coders get
    // zeros.
    if (more.coder == COMP_CODE_SKPHUFF) coded.skphuff.skp_size = DFKNTsize(type);
    if (more.coder != 0 && chunks.empty())
        check(SDsetcompress(s, static_cast<comp_coder_t>(more.coder), &coded) != FAIL, "SDsetcompress", name);
    if (!chunks.empty()) {
        if (chunks.size() != dims.size()) throw std::runtime_error("chunk rank differs for " + name);
        // The definition is a union: the lengths go into the member that the flags select, and
        // more.coder takes precedence over deflate.
        HDF_CHUNK_DEF def{};
        int32 flags = HDF_CHUNK;
        if (more.coder != 0) {
            for (size_t i = 0; i < chunks.size(); ++i) def.comp.chunk_lengths[i] = chunks[i];
            def.comp.comp_type = static_cast<comp_coder_t>(more.coder);
            def.comp.cinfo = coded;
            flags |= HDF_COMP;
        } else if (deflate > 0) {
            for (size_t i = 0; i < chunks.size(); ++i) def.comp.chunk_lengths[i] = chunks[i];
            def.comp.comp_type = COMP_CODE_DEFLATE;
            def.comp.cinfo.deflate.level = deflate;
            flags |= HDF_COMP;
        } else {
            for (size_t i = 0; i < chunks.size(); ++i) def.chunk_lengths[i] = chunks[i];
        }
        check(SDsetchunk(s, def, flags) != FAIL, "SDsetchunk", name);
    }
    if (data) put(s, std::vector<int32_t>(dims.size(), 0), dims, data);
    return s;
}

void hdf4_builder::put(int32_t s, const std::vector<int32_t> &start, const std::vector<int32_t> &count,
                       const void *data) {
    std::vector<int32> st(start.begin(), start.end()), ed(count.begin(), count.end());
    check(SDwritedata(s, st.data(), nullptr, ed.data(), const_cast<void *>(data)) != FAIL, "SDwritedata",
          std::to_string(s));
}

void hdf4_builder::att(int32_t s, const std::string &name, int32_t type, int32_t n, const void *vals) {
    check(SDsetattr(s, name.c_str(), type, n, vals) != FAIL, "SDsetattr", name);
}

void hdf4_builder::att_text(int32_t s, const std::string &name, const std::string &text) {
    // HDF4 refuses a zero count: an empty text is stored as one NUL.
    int32 n = text.empty() ? 1 : static_cast<int32>(text.size());
    check(SDsetattr(s, name.c_str(), DFNT_CHAR8, n, text.c_str()) != FAIL, "SDsetattr", name);
}

void hdf4_builder::close() {
    if (sd_ == -1 || failed_) return;
    bool ok = true;
    // The call stands left of && so that every data set is ended even after one has failed.
    for (int32 s : open_) ok = SDendaccess(s) != FAIL && ok;
    open_.clear();
    ok = SDend(sd_) != FAIL && ok;
    // Reset before check() can throw, so the destructor does not end the file twice.
    sd_ = -1;
    check(ok, "SDend", path_);
}

// The outputs stay untouched when the file does not open; otherwise both are written, also when
// the result is false.
bool stored_block(const std::string &path, const std::string &name, int32_t *offset, int32_t *length) {
    // The header repeats the coder's number for files without HDF4 headers; this ties it to the
    // library's.
    static_assert(HDF_DEFLATE == COMP_CODE_DEFLATE, "HDF4's deflate coder");
    const int32 sd = SDstart(path.c_str(), DFACC_READ);
    if (sd == FAIL) return false;
    const int32 s = SDselect(sd, SDnametoindex(sd, name.c_str()));
    int32 off = 0, len = 0;
    const bool one = s != FAIL && SDgetdatainfo(s, nullptr, 0, 1, &off, &len) == 1;
    if (s != FAIL) SDendaccess(s);
    SDend(sd);
    *offset = off;
    *length = len;
    return one;
}

}  // namespace l2test
