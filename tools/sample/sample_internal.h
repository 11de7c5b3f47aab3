// Internals of the sample writer shared by its translation units: the scene's
// per-pixel model, the format-neutral layout of a granule, and the backend seam.
// The netCDF and HDF4 backends live in separate files (their headers clash).
#ifndef L2SWATH_SAMPLE_INTERNAL_H
#define L2SWATH_SAMPLE_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sample_writer.h"

namespace l2sample {

// Everything about one pixel that more than one product or flag depends on.
struct pixel_state {
    bool land;
    bool cloud;
    float c;        // cloud field: > cloud threshold is cloud
    float g;        // sun-glint field, 0 .. 1
    float d;        // distance to the coast across the swath (fraction of the width), 0 on land
    float coastal;  // exp(-d / scale) on water, 0 on land
    float f[4];     // smooth pattern fields, about -1 .. 1
    double lchl;    // log10 of chlorophyll (water only)
    float lat;      // geographic scene: latitude of the pixel
};

// What each product's values are made of.
enum class product_kind { chlor_a, kd_490, sst, aot_869, angstrom, par, cloud_frac, extra, rrs, lt };

struct scene::impl {
    options opt;
    int L = 0, P = 0;
    std::vector<int32_t> bands, wave3d;
    std::vector<product> prods;
    std::vector<product_kind> kinds;
    std::vector<int> kind_param;  // extra: its number from 0; others 0
    std::vector<int> depth;

    // Separable tables of the pattern fields: each field is a sum of oblique waves,
    // cos(a(u) + b(v)) = cos a cos b - sin a sin b.
    static constexpr int n_fields = 4, n_waves = 3, n_blobs = 7;
    std::vector<double> fcu[n_fields][n_waves], fsu[n_fields][n_waves];  // per pixel
    std::vector<double> fcv[n_fields][n_waves], fsv[n_fields][n_waves];  // per line
    std::vector<double> blob_u[n_blobs], blob_v[n_blobs];                // Gaussian cloud blobs
    std::vector<double> coast;                                           // per line, in u
    double isl_u = 0, isl_v = 0, isl_a = 0, isl_b = 0;                   // island ellipse
    std::vector<double> glint_u, glint_v;
    std::vector<double> theta;       // scan angle per pixel, degrees
    std::vector<double> airmass;     // per pixel
    std::vector<double> rrs0, rrs1;  // per 3D wavelength: Rrs = rrs0 - rrs1 * lchl
    std::vector<double> lt_ray, lt_aer, lt_land, lt_cld, lt_r0, lt_r1;  // per band
    std::vector<double> extra_w;                                        // 3 weights per extra product

    // Geometry.
    std::vector<geodetic> trk;
    std::vector<nav_record> nav;
    std::vector<double> look_sin, look_cos;  // per pixel, from the stored scan_ell
    std::vector<int32_t> cntl;
    granule_metadata meta;

    // The planet of the geographic scene: waves of the pattern fields (wave vector and
    // phase) and caps of land and cloud (centre unit vector, radius in radians, weight).
    struct wave {
        double x, y, z, phase;
    };
    struct cap {
        double x, y, z, radius, weight;
    };
    std::vector<wave> planet_waves[n_fields];
    std::vector<wave> coast_waves, cloud_waves;  // finer scales: ragged coasts and cloud edges
    std::vector<cap> continents, cloud_caps;

    pixel_state state(int line, int pixel) const;
    pixel_state planet_state(int line, int pixel) const;
    uint32_t flags(const pixel_state &s, int line, int pixel) const;
    // Geophysical value; NaN for a bad pixel.
    double value(int prod, const pixel_state &s, int line, int pixel, int k) const;
    // Value as stored: value() quantised and clamped for integer products, fill for bad pixels.
    double stored(int prod, const pixel_state &s, int line, int pixel, int k) const;
    geodetic locate(int line, int pixel) const;
};

// ---- Layout of a granule, independent of the format ----

enum class vtype { int8, uint8, int16, int32, float32, text };

struct attr {
    std::string name;
    vtype type;
    std::vector<double> values;  // numeric attributes
    std::string text;            // text attributes
};
attr text_attr(const std::string &name, const std::string &text);
attr num_attr(const std::string &name, vtype type, std::vector<double> values);

struct dim {
    std::string name;
    size_t len;
};

// A block of consecutive lines with what the variables are filled from.
struct block {
    int line0 = 0, nlines = 0;
    std::vector<pixel_state> st;  // nlines x pixels
    std::vector<uint32_t> flags;  // nlines x pixels
    std::vector<float> lat, lon;  // nlines x (pixels or control points); full and control schemes
};

struct var {
    std::string name;
    std::string group;  // netCDF group; ignored for HDF4
    vtype type;
    std::vector<int> dims;  // indices into layout::dims
    bool by_line = false;   // first dimension is the line; written a block at a time
    bool chunk = false;     // chunked and compressed when the options say so
    std::vector<attr> attrs;
    // Fills the values of the block's lines (by_line), or of the whole variable (block null).
    std::function<void(const block *, void *)> fill;
};

struct layout {
    std::vector<dim> dims;
    std::vector<std::string> groups;  // netCDF groups, in creation order
    std::vector<var> vars;
    std::vector<attr> globals;
    std::vector<std::pair<std::string, attr>> group_attrs;  // netCDF: (group, attribute)
};

size_t vtype_size(vtype t);
layout build_layout(const scene &sc, const scene::impl &m);

// The seam between the driver and a file format.
class sink {
   public:
    virtual ~sink() = default;
    virtual void define(const layout &lay) = 0;
    virtual void write_lines(size_t var_index, int line0, int nlines, const void *data) = 0;
    virtual void write_whole(size_t var_index, const void *data) = 0;
    virtual void put_global(const attr &a) = 0;  // after the data: attributes computed while writing
    virtual void close() = 0;
};
std::unique_ptr<sink> make_netcdf_sink(const std::string &path, const options &opt);
std::unique_ptr<sink> make_hdf4_sink(const std::string &path, const options &opt);

}  // namespace l2sample

#endif
