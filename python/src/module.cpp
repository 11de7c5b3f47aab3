// _l2swath: the reader's C interface for the Python package. Thin on purpose:
// open, describe, read lines into caller-given arrays, close. Naming, masks,
// fills, xarray and Dask live in the pure-Python package on top.
#include <hdf5.h>
#include <netcdf.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/fatal.h"
#include "dataset_access.h"
#include "readL2scan.h"

namespace py = pybind11;

namespace {

// The reader is single-threaded and keeps per-process state; Python threads
// take turns on it (the GIL is released while lines are read).
std::mutex reader_lock;

// A turn on the reader. HDF5 keeps its error-printing switch per thread, and
// netCDF-C turns it off only in the thread that first used it; its probes of
// optional attributes would print error stacks from any other Python thread.
struct reader_turn {
    std::lock_guard<std::mutex> hold{reader_lock};
    reader_turn() {
        thread_local bool quiet = false;
        if (!quiet) {
            H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
            quiet = true;
        }
    }
};

// The row-group caches are keyed by row only, so they are emptied whenever
// reads move to another open granule.
const void *cache_owner = nullptr;

struct granule_error {
    std::string message;
    std::string path;
};

std::string last_error_text() {
    std::string text = l2_last_error();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "the reader refused it" : text;
}

py::array_t<int32_t> int_array(const int32_t *v, int32_t n) {
    py::array_t<int32_t> a(n > 0 ? n : 0);
    if (n > 0) std::memcpy(a.mutable_data(), v, sizeof(int32_t) * static_cast<size_t>(n));
    return a;
}

// A text of the file, which need not be UTF-8 (older granules carry Latin-1
// units): bytes that are not become U+FFFD, as netCDF4-python shows them.
py::str file_text(const std::string &s) {
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
    if (!o) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(o);
}

py::object text_or_none(const char *s) { return s ? py::object(file_text(s)) : py::object(py::none()); }

class handle {
   public:
    handle(const std::string &path, const py::object &plist) : path_(path) {
        std::string list;
        const bool all = plist.is_none();
        if (!all) list = plist.cast<std::string>();
        reader_turn turn;
        std::memset(&rec_, 0, sizeof rec_);
        if (openL2(path.c_str(), all ? nullptr : list.c_str(), &rec_) != 0) {
            granule_error e{last_error_text(), path};
            closeL2(&rec_, rec_.file_index);
            freeL2(&rec_);
            throw e;
        }
        open_ = true;
        marks_.assign(static_cast<size_t>(rec_.n_lines) + 1, 0);
    }
    handle(const handle &) = delete;
    handle &operator=(const handle &) = delete;
    ~handle() { close(); }

    void close() {
        if (!open_) return;
        reader_turn turn;
        closeL2(&rec_, rec_.file_index);
        freeL2(&rec_);
        if (cache_owner == this) {
            free_rowgroup_cache();
            cache_owner = nullptr;
        }
        open_ = false;
    }

    bool is_open() const { return open_; }
    int64_t lines_read() const { return lines_read_; }

    py::dict info() const {
        require_open();
        py::dict d;
        d["path"] = path_;
        d["file_index"] = rec_.file_index;
        d["lines"] = rec_.n_lines;
        d["pixels"] = rec_.n_pixels;
        d["start"] = py::make_tuple(rec_.start_year, rec_.start_day, rec_.start_msec);
        d["end"] = py::make_tuple(rec_.end_year, rec_.end_day, rec_.end_msec);
        d["orbit"] = rec_.orbit;
        d["data_type"] = file_text(std::string(rec_.data_type, strnlen(rec_.data_type, L2_DATA_TYPE_LEN)));
        d["geoloc_mode"] = rec_.geoloc_mode;
        d["flag_names"] = text_or_none(rec_.flag_names);
        d["has_flags"] = rec_.l2_flags != nullptr;
        py::list tilts;
        for (int32_t t = 0; t < rec_.n_tilts && t < L2_MAX_TILTS; ++t)
            tilts.append(py::make_tuple(rec_.tilt_flags[t], rec_.tilt_ranges[0][t], rec_.tilt_ranges[1][t]));
        d["tilts"] = tilts;
        py::list products;
        for (int32_t i = 0; i < rec_.n_products; ++i)
            products.append(py::make_tuple(file_text(rec_.product_names[i]), rec_.values_per_pixel[i]));
        d["products"] = products;
        d["band_wavelengths"] = int_array(rec_.band_wavelengths, rec_.n_bands);
        d["wave3d_wavelengths"] = int_array(rec_.wave3d_wavelengths, rec_.n_wave3d);
        d["line_years"] = int_array(rec_.line_years, rec_.line_years ? rec_.n_lines : 0);
        d["line_days"] = int_array(rec_.line_days, rec_.line_days ? rec_.n_lines : 0);
        d["line_msecs"] = int_array(rec_.line_msecs, rec_.line_msecs ? rec_.n_lines : 0);
        return d;
    }

    py::dict metadata() {
        require_open();
        granule_meta_struct m;
        std::memset(&m, 0, sizeof m);
        {
            reader_turn turn;
            if (readL2meta(&m, rec_.file_index) != 0) {
                granule_error e{last_error_text(), path_};
                freeL2meta(&m);
                throw e;
            }
        }
        py::dict d;
        const std::pair<const char *, char *> texts[] = {
            {"title", m.title},
            {"data_center", m.data_center},
            {"mission", m.mission},
            {"mission_characteristics", m.mission_characteristics},
            {"sensor_name", m.sensor_name},
            {"instrument_name", m.instrument_name},
            {"sensor_characteristics", m.sensor_characteristics},
            {"input_files", m.input_files},
            {"spare_text", m.spare_text},
            {"node_crossing_time", m.node_crossing_time},
            {"start_node", m.start_node},
            {"end_node", m.end_node}};
        for (const auto &t : texts) d[t.first] = text_or_none(t.second);
        d["orbit_number"] = m.orbit_number;
        d["pixel_start"] = m.pixel_start;
        d["pixel_subsampling"] = m.pixel_subsampling;
        d["filled_scan_lines"] = m.filled_scan_lines;
        py::list pct;
        for (int32_t k = 0; k < m.n_flag_percentages && k < L2_MAX_FLAG_PCT; ++k)
            pct.append(m.flag_percentages[k]);
        d["flag_percentages"] = pct;
        const std::pair<const char *, float> numbers[] = {
            {"north_latitude", m.north_latitude},
            {"south_latitude", m.south_latitude},
            {"west_longitude", m.west_longitude},
            {"east_longitude", m.east_longitude},
            {"start_center_latitude", m.start_center_latitude},
            {"start_center_longitude", m.start_center_longitude},
            {"end_center_latitude", m.end_center_latitude},
            {"end_center_longitude", m.end_center_longitude},
            {"node_longitude", m.node_longitude}};
        for (const auto &n : numbers) d[n.first] = n.second;
        freeL2meta(&m);
        return d;
    }

    // Reads lines [first, last) into the given arrays: one float32 array of
    // (last - first) x pixels x values-per-pixel per listed product index,
    // and optionally latitude, longitude (float32) and the flags (uint32), of
    // (last - first) x pixels. Returns one byte per line: 1 where the line's
    // control-point geolocation failed.
    py::array_t<uint8_t> read(int32_t first, int32_t last, const std::vector<int32_t> &products,
                              const std::vector<py::array_t<float, py::array::c_style>> &outs,
                              const py::object &lat, const py::object &lon, const py::object &flags) {
        require_open();
        if (first < 0 || last > rec_.n_lines || first > last)
            throw py::index_error("lines " + std::to_string(first) + ":" + std::to_string(last) +
                                  " outside 0:" + std::to_string(rec_.n_lines));
        if (products.size() != outs.size()) throw py::value_error("one output array per product");
        const size_t n = static_cast<size_t>(last - first);
        const size_t pixels = static_cast<size_t>(rec_.n_pixels);
        std::vector<float *> dest(products.size());
        std::vector<size_t> width(products.size());
        for (size_t k = 0; k < products.size(); ++k) {
            const int32_t i = products[k];
            if (i < 0 || i >= rec_.n_products) throw py::index_error("no product " + std::to_string(i));
            width[k] =
                pixels * static_cast<size_t>(rec_.values_per_pixel[i] > 0 ? rec_.values_per_pixel[i] : 1);
            if (static_cast<size_t>(outs[k].size()) != n * width[k])
                throw py::value_error("output array of product " + std::string(rec_.product_names[i]) +
                                      " has the wrong size");
            dest[k] = const_cast<float *>(outs[k].data());
        }
        auto plane = [&](const py::object &o, size_t elem) -> void * {
            if (o.is_none()) return nullptr;
            py::buffer_info b = o.cast<py::buffer>().request(true);
            if (static_cast<size_t>(b.size) != n * pixels || static_cast<size_t>(b.itemsize) != elem)
                throw py::value_error("geolocation or flag array has the wrong size");
            return b.ptr;
        };
        float *lat_out = static_cast<float *>(plane(lat, sizeof(float)));
        float *lon_out = static_cast<float *>(plane(lon, sizeof(float)));
        uint32_t *flag_out = static_cast<uint32_t *>(plane(flags, sizeof(uint32_t)));
        if (flag_out && !rec_.l2_flags) throw py::value_error("the granule has no l2_flags");

        // One product alone is read by itself; any other choice reads them all.
        const int32_t iprod = products.size() == 1 ? products[0] : -1;
        py::array_t<uint8_t> failed(static_cast<py::ssize_t>(n));
        uint8_t *failed_out = failed.mutable_data();
        std::string error;
        bool closed = false;
        {
            py::gil_scoped_release free_gil;
            reader_turn turn;
            // Another thread may have closed the granule while this one
            // waited for its turn: its record is freed by then.
            closed = !open_;
            if (!closed) {
                if (cache_owner != this) {
                    free_rowgroup_cache();
                    cache_owner = this;
                }
                std::fill(marks_.begin(), marks_.end(), 0);
                std::fill(marks_.begin() + first, marks_.begin() + last, 1);
                for (size_t r = 0; r < n; ++r) {
                    const int32_t status =
                        readL2(&rec_, rec_.file_index, first + static_cast<int32_t>(r), iprod, marks_.data());
                    ++lines_read_;
                    if (status != 0 && status != L2_GEOLOC_FAILED) {
                        error = last_error_text();
                        break;
                    }
                    failed_out[r] = status == L2_GEOLOC_FAILED;
                    for (size_t k = 0; k < dest.size(); ++k)
                        std::memcpy(dest[k] + r * width[k], rec_.product_data[products[k]],
                                    width[k] * sizeof(float));
                    if (lat_out) std::memcpy(lat_out + r * pixels, rec_.latitude, pixels * sizeof(float));
                    if (lon_out) std::memcpy(lon_out + r * pixels, rec_.longitude, pixels * sizeof(float));
                    if (flag_out)
                        std::memcpy(flag_out + r * pixels, rec_.l2_flags, pixels * sizeof(uint32_t));
                }
            }
        }
        if (closed) require_open();
        if (!error.empty()) throw granule_error{error, path_};
        return failed;
    }

   private:
    void require_open() const {
        if (!open_) throw py::value_error("the granule " + path_ + " is closed");
    }

    std::string path_;
    l2prod_struct rec_;
    bool open_ = false;
    std::vector<unsigned char> marks_;
    int64_t lines_read_ = 0;
};

// ---- Stored types and attributes, which the record does not carry ----------

ds_handle attr_handle(ds_handle container, int32_t sid) {
    ds_handle h = container;
    h.fid = -container.fid;
    h.sid = sid;
    return h;
}

const char *const NUMERIC_ATTRS[] = {
    "scale_factor",     "add_offset",         "slope",     "intercept", "_FillValue", "missing_value",
    "bad_value_scaled", "bad_value_unscaled", "valid_min", "valid_max", "flag_masks"};
const char *const TEXT_ATTRS[] = {"units", "long_name", "standard_name", "flag_meanings"};

// The dimension names of a netCDF variable, which tell a "wavelength_3d"
// product from a band product.
std::vector<std::string> nc_dim_names(int gid, int varid) {
    std::vector<std::string> out;
    int ndims = 0, dimids[NC_MAX_VAR_DIMS];
    if (nc_inq_varndims(gid, varid, &ndims) != NC_NOERR || ndims > NC_MAX_VAR_DIMS ||
        nc_inq_vardimid(gid, varid, dimids) != NC_NOERR)
        return out;
    for (int k = 0; k < ndims; ++k) {
        char name[NC_MAX_NAME + 1] = {0};
        if (nc_inq_dimname(gid, dimids[k], name) == NC_NOERR) out.emplace_back(name);
    }
    return out;
}

// What describe finds of one data set, gathered on the reader's turn and
// turned into Python objects after it.
struct data_set_facts {
    std::string name;
    int32_t type = 0;
    std::vector<int32_t> shape;
    bool netcdf = false;
    std::vector<std::string> dims;
    std::vector<std::tuple<const char *, int32_t, std::vector<double>>> numbers;
    std::vector<std::pair<const char *, std::string>> texts;
    bool has_values = false;
    std::vector<int32_t> values;
};

// Per data set of `names`: the stored type (a DS_* code), the shape, the
// dimension names (netCDF) and the attributes that decoding and CF need.
// Called for a file the reader has opened; the file may be gone or replaced
// since, and the access layer's failure to start it then ends the process
// unless it runs as an entry point.
std::vector<data_set_facts> gather_facts(const std::string &path, const std::vector<std::string> &names) {
    reader_turn turn;
    const int32_t fftype = formatDS(path.c_str());
    ds_handle file{};
    if (l2::guarded(L2_ENTRY("describe"), int32_t{L2_ERROR},
                    [&] { return startDS(path.c_str(), fftype, 0, 0, &file); }) != 0)
        throw granule_error{last_error_text(), path};
    ds_handle container = file;
    if (fftype == DS_FMT_NETCDF4) {
        int32_t gid = groupDS(file, "geophysical_data");
        if (gid >= 0) container.fid = gid;
    }
    std::vector<data_set_facts> out;
    for (const auto &name : names) {
        int32_t sid = selectDS(container, name.c_str());
        if (sid == -1) continue;
        ds_handle h = container;
        h.sid = sid;
        data_set_facts d;
        d.name = name;
        int32_t type = 0, dims[3] = {0, 0, 0};
        getTypeDS(h, name.c_str(), &type);
        d.type = normTypeDS(fftype, type);
        int32_t rank = getDimsDS(h, name.c_str(), dims, 3);
        for (int32_t k = 0; k < rank && k < 3; ++k) d.shape.push_back(dims[k]);
        d.netcdf = fftype == DS_FMT_NETCDF4;
        if (d.netcdf) d.dims = nc_dim_names(container.fid, sid);
        ds_handle ah = attr_handle(container, sid);
        for (const char *a : NUMERIC_ATTRS) {
            int32_t atype = 0, count = 0;
            if (infoAttr(ah, a, &atype, &count) != 0 || count <= 0 || atype == DS_CHAR) continue;
            std::vector<double> v(static_cast<size_t>(count));
            int32_t got = readAttrTyped(ah, a, DS_FLOAT64, count, v.data());
            if (got <= 0) continue;
            v.resize(static_cast<size_t>(got));
            d.numbers.emplace_back(a, normTypeDS(fftype, atype), std::move(v));
        }
        for (const char *a : TEXT_ATTRS) {
            if (char *s = readAttrStr(ah, a)) {
                d.texts.emplace_back(a, s);
                std::free(s);
            }
        }
        // Short tables (HDF4's "wavelength" lists, which its records do not carry).
        if (rank == 1 && dims[0] > 0 && dims[0] <= L2_MAX_WAVELENGTHS) {
            d.values.resize(static_cast<size_t>(dims[0]));
            const int32_t start = 0;
            d.has_values = readDSTyped(h, name.c_str(), &start, &dims[0], DS_INT32, d.values.data()) == 0;
        }
        endaccessDS(h);
        out.push_back(std::move(d));
    }
    endDS(file);
    return out;
}

// Python objects are made off the reader's turn: making one may run the
// garbage collector, and a granule it closes takes a turn of its own.
py::dict describe(const std::string &path, const std::vector<std::string> &names) {
    py::dict out;
    for (const data_set_facts &f : gather_facts(path, names)) {
        py::dict d;
        d["type"] = f.type;
        d["shape"] = py::cast(f.shape);
        if (f.netcdf) {
            py::list dims;
            for (const std::string &n : f.dims) dims.append(file_text(n));
            d["dims"] = dims;
        }
        py::dict attrs;
        for (const auto &[name, type, v] : f.numbers) attrs[name] = py::make_tuple(type, v);
        for (const auto &[name, text] : f.texts) attrs[name] = file_text(text);
        d["attributes"] = attrs;
        if (f.has_values) d["values"] = f.values;
        out[py::str(f.name)] = d;
    }
    return out;
}

// The file's own product names, or None when it cannot tell (the open that
// follows then says why).
py::object product_list(const std::string &path) {
    std::string all;
    int32_t status = 0;
    {
        reader_turn turn;
        char *list = nullptr;
        int32_t flag_type = 0;
        status = getProdlist(path.c_str(), &list, &flag_type);
        if (list) {
            all = list;
            std::free(list);
        }
    }
    if (status != 0) return py::none();
    py::list out;
    size_t at = 0;
    while (at <= all.size()) {
        size_t end = all.find(',', at);
        if (end == std::string::npos) end = all.size();
        if (end > at) out.append(file_text(all.substr(at, end - at)));
        at = end + 1;
    }
    return std::move(out);
}

}  // namespace

PYBIND11_MODULE(_l2swath, m) {
    m.doc() = "The l2swath reader's C interface (internal; use the l2swath package).";
    // A refused granule must raise, never end the interpreter.
    l2_set_error_mode(L2_ERRORS_RETURN);
    init_rowgroup_cache();

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const granule_error &e) {
            py::object cls = py::module_::import("l2swath._errors").attr("GranuleError");
            PyErr_SetObject(cls.ptr(), py::make_tuple(file_text(e.message), e.path).ptr());
        }
    });

    py::class_<handle>(m, "Handle")
        .def(py::init<const std::string &, const py::object &>(), py::arg("path"),
             py::arg("products") = py::none())
        .def("close", &handle::close)
        .def_property_readonly("is_open", &handle::is_open)
        .def_property_readonly("lines_read", &handle::lines_read, "readL2 calls made through this handle")
        .def("info", &handle::info)
        .def("metadata", &handle::metadata)
        .def("read", &handle::read, py::arg("first"), py::arg("last"), py::arg("products"), py::arg("outs"),
             py::arg("lat") = py::none(), py::arg("lon") = py::none(), py::arg("flags") = py::none());
    m.def("describe", &describe, py::arg("path"), py::arg("names"));
    m.def("product_list", &product_list, py::arg("path"));
    m.attr("GEOLOC_FULL") = L2_GEOLOC_FULL;
    m.attr("GEOLOC_CONTROL") = L2_GEOLOC_CONTROL;
    m.attr("GEOLOC_NAVIGATION") = L2_GEOLOC_NAVIGATION;
}
