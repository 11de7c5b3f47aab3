// The l2swath command, run as a separate program on sample granules.
#include <gtest/gtest.h>
#include <netcdf.h>
#include <png.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "image.h"
#include "sample_writer.h"
#include "test_support.h"
#include "tool_runner.h"

namespace {

using l2sample::format;
using l2sample::geolocation;

// ---- Running the tool -------------------------------------------------------

using l2test::run_tool;

using l2test::temp_dir;

// Options not set here keep the defaults of l2sample::options. Tests that need more, such as a
// seed or a descending pass, set it on the returned object before writing the file.
l2sample::options sample_options(format fmt, geolocation geo, int lines, int pixels) {
    l2sample::options o;
    o.fmt = fmt;
    o.geo = geo;
    o.lines = lines;
    o.pixels = pixels;
    return o;
}

// The expected values in most tests come from an l2sample::scene built from the options given
// here, not from reading the file back. Pass both the same options: a field changed between the
// two calls makes the file and the expectations describe different granules.
std::string write(const temp_dir &dir, const std::string &name, const l2sample::options &o) {
    std::string path = dir.file(name);
    l2sample::write_sample(path, o);
    return path;
}

// A final newline does not add an empty last element, because getline drops the terminator:
// "a\nb\n" gives two lines and empty text gives none. Tests can therefore compare the size with
// the number of printed rows.
std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Empty fields are kept, unlike in words(): "a,,b" gives three fields, "a," gives two and empty
// text gives one. A CSV row with a blank value thus still has the full field count.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : text) {
        if (c == sep) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

// Runs of blanks count as one separator, so this reads the aligned tables of dump and stats
// whatever their column widths. An empty cell would vanish and shift the later words to the left.
std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// ---- A small JSON reader, enough to check the tool's output ------------------

struct json {
    // A default-made value is null, which is what value() returns for the word null and what the
    // lookup of an absent key gives.
    enum kind { null, boolean, number, string, array, object } type = null;
    double num = 0;
    bool flag = false;
    std::string str;
    std::vector<json> items;
    std::map<std::string, json> fields;

    // An absent key yields a shared null value with num 0, an empty str and no items, so chained
    // lookups do not throw and the comparison after them decides. A check for null therefore
    // passes both for a key that is absent and for one printed as null.
    const json &operator[](const std::string &key) const {
        static const json missing;
        auto it = fields.find(key);
        return it == fields.end() ? missing : it->second;
    }
    // Unlike the lookup by key, an index past the end throws std::out_of_range, which is why tests
    // assert the size of items before they index.
    const json &operator[](size_t i) const { return items.at(i); }
};

// Recursive descent over one string: i_ is the position of the next unread character, and each
// successful step leaves it just past what it consumed. Errors are thrown as exceptions, which
// gtest reports as a failure of the running test.
class json_parser {
   public:
    explicit json_parser(const std::string &text) : s_(text) {}
    json parse() {
        json v = value();
        ws();
        // Trailing whitespace such as a last newline is accepted. Anything else, for example a
        // second value after the first, means the output is not one JSON document.
        if (i_ != s_.size()) throw std::runtime_error("trailing text at " + std::to_string(i_));
        return v;
    }

   private:
    // The cast matters because std::isspace has undefined behaviour for a negative char, which
    // UTF-8 bytes become where char is signed.
    void ws() {
        while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    // Leading whitespace is skipped here, so callers need no ws() before a colon, a closing
    // bracket or the quote that starts a key.
    void expect(char c) {
        ws();
        if (i_ >= s_.size() || s_[i_] != c)
            throw std::runtime_error(std::string("expected ") + c + " at " + std::to_string(i_));
        ++i_;
    }
    // Consumes w only on a full match and otherwise leaves i_ alone, so value() can try one word
    // after another. If less text remains than w is long, compare reports a difference rather than
    // reading past the end.
    bool word(const char *w) {
        size_t n = std::strlen(w);
        if (s_.compare(i_, n, w) != 0) return false;
        i_ += n;
        return true;
    }
    // Reads a quoted string, starting at or before its opening quote. The loop also stops at the
    // end of the input, where the expect below throws, so an unterminated string is an error and
    // not a short result.
    std::string text() {
        expect('"');
        std::string out;
        while (i_ < s_.size() && s_[i_] != '"') {
            if (s_[i_] == '\\') {
                ++i_;
                // The at() call throws if the text ends right after a backslash.
                char e = s_.at(i_);
                if (e == 'n')
                    out += '\n';
                else if (e == 't')
                    out += '\t';
                else if (e == 'r')
                    out += '\r';
                else if (e == 'u') {
                    out += static_cast<char>(std::stoi(s_.substr(i_ + 1, 4), nullptr, 16));
                    i_ += 4;
                } else
                    out += e;
                ++i_;
            } else {
                out += s_[i_++];
            }
        }
        expect('"');
        return out;
    }
    // The first character selects the branch: a brace, a bracket, a quote, one of the three words,
    // or else a number. Objects and arrays call back into this method for their members, so
    // nesting is limited only by the stack.
    json value() {
        ws();
        json v;
        if (i_ >= s_.size()) throw std::runtime_error("unexpected end");
        char c = s_[i_];
        if (c == '{') {
            v.type = json::object;
            ++i_;
            ws();
            // The empty object has to be handled before the loop, which begins by demanding a key.
            // The array branch needs the same check, since its loop begins by demanding a value.
            if (s_.at(i_) == '}') return ++i_, v;
            for (;;) {
                std::string k = text();
                expect(':');
                // A repeated key overwrites the earlier value. The map also sorts the keys, so the
                // order in which the tool prints them cannot be checked through this reader.
                v.fields[k] = value();
                ws();
                if (s_.at(i_) == ',') {
                    ++i_;
                    continue;
                }
                // Whatever follows a member other than a comma must be the closing brace. A
                // trailing comma fails as well, because the next round of the loop asks for a key.
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v.type = json::array;
            ++i_;
            ws();
            if (s_.at(i_) == ']') return ++i_, v;
            for (;;) {
                v.items.push_back(value());
                ws();
                if (s_.at(i_) == ',') {
                    ++i_;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v.type = json::string;
            v.str = text();
            return v;
        }
        if (word("null")) return v;
        if (word("true") || word("false")) {
            v.type = json::boolean;
            // By now i_ is past the word, so the two characters before it tell which one matched:
            // "true" ends in "ue" and "false" in "se".
            v.flag = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
            return v;
        }
        size_t used = 0;
        // The stod call reports in used how many characters the number took, and i_ moves on by
        // that much. Text that is no number at all makes stod itself throw std::invalid_argument.
        v.num = std::stod(s_.substr(i_), &used);
        if (used == 0) throw std::runtime_error("bad value at " + std::to_string(i_));
        i_ += used;
        v.type = json::number;
        return v;
    }
    // Only a reference is held, so the text must outlive the parser. The json it returns owns
    // copies and may outlive both.
    const std::string &s_;
    size_t i_ = 0;
};

// The parser lives only for this statement, so a temporary string may be passed, as in
// parse_json(run_tool(...).out).
json parse_json(const std::string &text) { return json_parser(text).parse(); }

// ---- PNG decoding -------------------------------------------------------------

struct png_image {
    int width = 0, height = 0;
    // Rows run from the top and pixels from the left with no padding. Pixel (x, y) starts at byte
    // (y * width + x) * 4: in an image 200 wide, pixel (3, 1) starts at 812 and its alpha is byte
    // 815.
    std::vector<uint8_t> rgba;  // width * height * 4
    // The cast comes before the multiplication so that the index is computed in size_t and not in
    // int. Neither coordinate is checked against the image.
    uint8_t alpha(int x, int y) const { return rgba[(static_cast<size_t>(y) * width + x) * 4 + 3]; }
    cli::rgba at(int x, int y) const {
        const uint8_t *p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
    // Exact opaque black, the colour the tests look for as text. A nearly black ramp colour or a
    // transparent pixel with zero colour does not count.
    bool ink(int x, int y) const {
        const cli::rgba c = at(x, y);
        return c.r == 0 && c.g == 0 && c.b == 0 && c.a == 255;
    }
};

// Accepts 8-bit RGBA and nothing else, since no libpng conversion is set up. False means the file
// could not be opened, decoded or accepted, and img may then be partly filled, so callers must
// assert the result before using it.
bool read_png(const std::string &path, png_image &img) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handlers given above, a libpng error in the calls below jumps back here with a
    // nonzero value. This branch then has to free the read struct and close the file for all of
    // them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGBA || png_get_bit_depth(png, info) != 8) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    img.width = static_cast<int>(png_get_image_width(png, info));
    img.height = static_cast<int>(png_get_image_height(png, info));
    // Sized before any row is read, because png_read_row writes width * 4 bytes straight into the
    // buffer. This relies on the RGBA, 8-bit check above.
    img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
    for (int y = 0; y < img.height; ++y)
        png_read_row(png, &img.rgba[static_cast<size_t>(y) * img.width * 4], nullptr);
    // Reads on to the end of the PNG stream, so a file cut off after its last row fails too.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

// The words serve twice: they must equal the geolocation value that info prints, and they form
// part of the parameterised test names, where gtest allows only letters, digits and underscores.
const char *geo_name(geolocation g) {
    return g == geolocation::full ? "full" : g == geolocation::control ? "control" : "navigation";
}

// Formats an expected value as text, so dump output is compared digit for digit and not within a
// tolerance. Seven significant digits are kept: 12.3456789 becomes 12.34568. NaN is handled apart
// because printf may write it with a sign.
std::string format_nan(double v) {
    if (std::isnan(v)) return "nan";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.7g", v);
    return buf;
}

// ---- info ----------------------------------------------------------------------

struct scheme_case {
    format fmt;
    geolocation geo;
};

// One body checks each pairing of file format and geolocation scheme. The parameter chooses the
// granule to write, and where the two formats differ the test branches on it.
class InfoTest : public ::testing::TestWithParam<scheme_case> {};

TEST_P(InfoTest, JsonReportsTheGranule) {
    temp_dir dir;
    auto o = sample_options(GetParam().fmt, GetParam().geo, 24, 40);
    std::string path = write(dir, GetParam().fmt == format::hdf4 ? "g.hdf" : "g.nc", o);
    l2sample::scene sc(o);

    auto r = run_tool({"info", "--json", path});
    ASSERT_TRUE(r.exited);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    json all = parse_json(r.out);
    // The result is an array even for a single granule.
    ASSERT_EQ(all.type, json::array);
    ASSERT_EQ(all.items.size(), 1u);
    const json &g = all[0];
    EXPECT_EQ(g["file"].str, path);
    EXPECT_EQ(g["format"].str, GetParam().fmt == format::hdf4 ? "HDF4" : "netCDF4");
    EXPECT_EQ(g["lines"].num, 24);
    EXPECT_EQ(g["pixels"].num, 40);
    EXPECT_EQ(g["geolocation"].str, geo_name(GetParam().geo));
    EXPECT_EQ(g["time_start"].str, sc.iso_time(0));
    EXPECT_EQ(g["time_end"].str, sc.iso_time(23));
    EXPECT_EQ(g["orbit"].num, sc.metadata().orbit);

    // Products: stored type, scale, offset, fill and units as written.
    ASSERT_EQ(g["products"].items.size(), sc.products().size());
    // Products are matched by position, so info must list them in the order of the scene. The size
    // check above keeps a missing product from turning into an index error here.
    for (size_t i = 0; i < sc.products().size(); ++i) {
        const auto &want = sc.products()[i];
        const json &p = g["products"][i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(p["name"].str, want.name);
        // Indexed by the numeric value of stored_type, so the order must follow that enum. A type
        // added there needs its name added here, or the lookup runs past the table.
        static const char *names[] = {"float32", "int32", "int16", "uint8", "int8"};
        EXPECT_EQ(p["type"].str, names[static_cast<int>(want.type)]);
        // EXPECT_FLOAT_EQ accepts a difference of up to 4 units in the last place, which leaves
        // room for the trip through decimal text.
        EXPECT_FLOAT_EQ(static_cast<float>(p["scale"].num), want.scale);
        EXPECT_FLOAT_EQ(static_cast<float>(p["offset"].num), want.offset);
        // A product without units must print null, not an empty string.
        if (want.units.empty()) {
            EXPECT_EQ(p["units"].type, json::null);
        } else {
            EXPECT_EQ(p["units"].str, want.units);
        }
        // Fill values are compared only for integer products that have one. For float32 products,
        // and those without a fill, the printed value is not checked.
        if (want.type != l2sample::stored_type::float32 && want.has_fill) {
            EXPECT_EQ(p["fill"].num, want.fill);
        }
        // Products with a third dimension take their wavelengths from one of two lists, depending
        // on which dimension they use.
        if (want.extent != l2sample::third_dim::none) {
            const auto &wl = want.extent == l2sample::third_dim::wavelength_3d ? sc.wave3d_wavelengths()
                                                                               : sc.band_wavelengths();
            ASSERT_EQ(p["wavelengths"].items.size(), wl.size());
            for (size_t k = 0; k < wl.size(); ++k) EXPECT_EQ(p["wavelengths"][k].num, wl[k]);
            // For products with a third dimension the count per pixel is compared in netCDF
            // granules only. Products without one must report 1 in both formats.
            if (GetParam().fmt == format::netcdf) {
                EXPECT_EQ(p["values_per_pixel"].num, sc.values_per_pixel(static_cast<int>(i)));
            }
        } else {
            EXPECT_EQ(p["values_per_pixel"].num, 1);
        }
    }
    // Flags with their bit numbers.
    ASSERT_EQ(g["flags"].items.size(), static_cast<size_t>(l2sample::flag_count));
    // The list is in bit order, so entry 25 describes bit 25, which in a flag word is the value 1u
    // << 25.
    EXPECT_EQ(g["flags"][25]["bit"].num, 25);
    EXPECT_EQ(g["flags"][25]["name"].str, "NAVFAIL");
    EXPECT_EQ(g["flags"][9]["name"].str, "CLDICE");
    EXPECT_EQ(g["tilts"].items.size(), static_cast<size_t>(o.n_tilts));
    // Metadata.
    const json &m = g["metadata"];
    const auto &md = sc.metadata();
    EXPECT_EQ(m["title"].str, md.title);
    EXPECT_EQ(m["mission"].str, md.mission);
    EXPECT_FLOAT_EQ(static_cast<float>(m["north_latitude"].num), md.north);
    EXPECT_FLOAT_EQ(static_cast<float>(m["west_longitude"].num), md.west);
    EXPECT_FLOAT_EQ(static_cast<float>(m["end_center_latitude"].num), md.end_centre_lat);
    EXPECT_EQ(m["start_node"].str, md.start_node);
    // The two formats print this under different keys: instrument for netCDF and sensor for HDF4.
    if (GetParam().fmt == format::netcdf) {
        EXPECT_EQ(m["instrument"].str, md.instrument);
    } else {
        EXPECT_EQ(m["sensor"].str, md.sensor_name);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFormatAndScheme, InfoTest,
                         ::testing::Values(scheme_case{format::netcdf, geolocation::full},
                                           scheme_case{format::netcdf, geolocation::control},
                                           scheme_case{format::netcdf, geolocation::navigation},
                                           scheme_case{format::hdf4, geolocation::full},
                                           scheme_case{format::hdf4, geolocation::control},
                                           scheme_case{format::hdf4, geolocation::navigation}),
                         [](const ::testing::TestParamInfo<scheme_case> &info) {
                             // Gives names such as hdf4_control in place of a running number. Each
                             // suffix must be unique within the suite, so a new parameter that
                             // differs in another field needs that field in the name too.
                             return std::string(info.param.fmt == format::hdf4 ? "hdf4_" : "netcdf_") +
                                    geo_name(info.param.geo);
                         });

TEST(Info, TextNamesTheKeyFieldsOfSeveralGranules) {
    temp_dir dir;
    std::string nc = write(dir, "a.nc", sample_options(format::netcdf, geolocation::control, 12, 30));
    std::string hdf = write(dir, "b.hdf", sample_options(format::hdf4, geolocation::navigation, 10, 20));
    // Must repeat the options of a.nc, as the expected times and title of the first granule are
    // taken from it.
    l2sample::scene sc(sample_options(format::netcdf, geolocation::control, 12, 30));
    auto r = run_tool({"info", nc, hdf});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string &out = r.out;
    // The path is searched for as a line of its own, since that is the heading of a granule's
    // block. Cutting the output there ties each check below to the right granule: a format line
    // printed under the wrong file would fail.
    size_t second = out.find("\n" + hdf + "\n");
    ASSERT_NE(second, std::string::npos) << out;
    // Calling rfind with position 0 can match only at the start, so this is a prefix test. The
    // same idiom is used throughout the tests.
    EXPECT_EQ(out.rfind(nc + "\n", 0), 0u);
    std::string first_part = out.substr(0, second), second_part = out.substr(second);
    EXPECT_NE(first_part.find("  format:       netCDF4\n"), std::string::npos);
    EXPECT_NE(first_part.find("  size:         12 lines x 30 pixels\n"), std::string::npos);
    EXPECT_NE(first_part.find("  time:         " + sc.iso_time(0) + " to " + sc.iso_time(11) + "\n"),
              std::string::npos);
    EXPECT_NE(first_part.find("  geolocation:  control"), std::string::npos);
    EXPECT_NE(first_part.find("25 NAVFAIL"), std::string::npos);
    EXPECT_NE(first_part.find("  title:        " + sc.metadata().title + "\n"), std::string::npos);
    EXPECT_NE(second_part.find("  format:       HDF4\n"), std::string::npos);
    EXPECT_NE(second_part.find("  size:         10 lines x 20 pixels\n"), std::string::npos);
    EXPECT_NE(second_part.find("  geolocation:  navigation"), std::string::npos);
}

// ---- dump ----------------------------------------------------------------------

TEST(Dump, CsvRowsHoldPositionFlagsAndValues) {
    for (format fmt : {format::netcdf, format::hdf4}) {
        SCOPED_TRACE(fmt == format::netcdf ? "netCDF4" : "HDF4");
        temp_dir dir;
        auto o = sample_options(fmt, geolocation::full, 16, 24);
        // Both formats use the bare name "g", so the file name gives the tool no hint of which
        // reader it needs.
        std::string path = write(dir, "g", o);
        l2sample::scene sc(o);
        auto r =
            run_tool({"dump", path, "-p", "chlor_a,Kd_490", "--lines", "3:5", "--pixels", "10:13", "--csv"});
        ASSERT_EQ(r.status, 0) << r.err;
        auto rows = split_lines(r.out);
        ASSERT_EQ(rows.size(), 1u + 2 * 3);
        EXPECT_EQ(rows[0], "line,pixel,latitude,longitude,l2_flags,chlor_a,Kd_490");
        int chl = sc.find("chlor_a"), kd = sc.find("Kd_490");
        size_t k = 1;
        // Lines form the outer loop because rows are expected line by line, with pixels running
        // within each line. The counter k starts at 1 to pass over the header.
        for (int line = 3; line < 5; ++line)
            for (int px = 10; px < 13; ++px, ++k) {
                auto f = split(rows[k], ',');
                // Five fixed columns (line, pixel, latitude, longitude and flags) come before the
                // requested products, here two.
                ASSERT_EQ(f.size(), 7u) << rows[k];
                EXPECT_EQ(f[0], std::to_string(line));
                EXPECT_EQ(f[1], std::to_string(px));
                EXPECT_EQ(f[2], format_nan(sc.latitude(line, px)));
                EXPECT_EQ(f[3], format_nan(sc.longitude(line, px)));
                EXPECT_EQ(f[4], std::to_string(sc.flags(line, px)));
                EXPECT_EQ(f[5], format_nan(sc.decoded(chl, line, px)));
                EXPECT_EQ(f[6], format_nan(sc.decoded(kd, line, px)));
            }
    }
}

TEST(Dump, PerWavelengthNamesAndWholeThreeDimensionalProducts) {
    temp_dir dir;
    auto o = sample_options(format::netcdf, geolocation::full, 8, 12);
    std::string path = write(dir, "g.nc", o);
    l2sample::scene sc(o);
    int rrs = sc.find("Rrs");
    ASSERT_GE(rrs, 0);
    const auto &wl = sc.wave3d_wavelengths();
    ASSERT_GE(wl.size(), 2u);
    // The second wavelength is taken, so a tool that ignored the suffix and gave the first slice
    // would be caught. It matches index 1 in the decoded() call below.
    std::string name = "Rrs_" + std::to_string(wl[1]);

    // Through the mapper: one slice, flags still read.
    auto r = run_tool({"dump", path, "-p", name + ", chlor_a", "--lines", "2:3", "--pixels", "4:6"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    auto rows = split_lines(r.out);
    ASSERT_EQ(rows.size(), 3u);
    auto head = words(rows[0]);
    ASSERT_EQ(head.size(), 7u);
    EXPECT_EQ(head[5], name);
    EXPECT_EQ(head[6], "chlor_a");
    for (int px = 4; px < 6; ++px) {
        auto f = words(rows[px - 3]);
        ASSERT_EQ(f.size(), 7u);
        EXPECT_EQ(f[4], std::to_string(sc.flags(2, px)));
        EXPECT_EQ(f[5], format_nan(sc.decoded(rrs, 2, px, 1)));
        EXPECT_EQ(f[6], format_nan(sc.decoded(sc.find("chlor_a"), 2, px)));
    }

    // A whole 3D product: one column per wavelength.
    r = run_tool({"dump", path, "-p", "Rrs", "--lines", "1:2", "--pixels", "7:8", "--csv"});
    ASSERT_EQ(r.status, 0) << r.err;
    rows = split_lines(r.out);
    ASSERT_EQ(rows.size(), 2u);
    auto h = split(rows[0], ','), f = split(rows[1], ',');
    // The bare product name expands to one column per wavelength after the five fixed ones, in the
    // order of the wavelength list.
    ASSERT_EQ(h.size(), 5 + wl.size());
    ASSERT_EQ(f.size(), h.size());
    for (size_t k = 0; k < wl.size(); ++k) {
        EXPECT_EQ(h[5 + k], "Rrs_" + std::to_string(wl[k]));
        EXPECT_EQ(f[5 + k], format_nan(sc.decoded(rrs, 1, 7, static_cast<int>(k))));
    }
}

// ---- stats ---------------------------------------------------------------------

struct expected_stats {
    int64_t values = 0, valid = 0, nan = 0, masked = 0;
    double min = INFINITY, max = -INFINITY, sum = 0, sum2 = 0;
};

// Rows of one granule's block: product name -> the eleven numbers and the units.
std::map<std::string, std::vector<std::string>> stats_rows(const std::string &block) {
    std::map<std::string, std::vector<std::string>> rows;
    for (const auto &line : split_lines(block)) {
        auto w = words(line);
        // Keeps only product rows: two leading blanks, a name, eleven numbers and at least one
        // word of units. The word count is tested first, as blank lines have no w[0] and the copy
        // below needs twelve words. The path heading and the short mask line drop out here.
        if (w.size() < 13 || w[0] == "product" || line.rfind("  ", 0) != 0) continue;
        std::vector<std::string> v(w.begin() + 1, w.begin() + 12);
        std::string units;
        // Units may contain blanks and so arrive as several words. They are joined again with
        // single blanks: "mg" and "m^-3" become "mg m^-3". The result is element 11 of the row,
        // after the numbers 0 to 10.
        for (size_t k = 12; k < w.size(); ++k) units += (k > 12 ? " " : "") + w[k];
        v.push_back(units);
        rows[w[0]] = v;
    }
    return rows;
}

TEST(Stats, NumbersMatchADirectComputationWithAMask) {
    temp_dir dir;
    auto o = sample_options(format::netcdf, geolocation::full, 12, 16);
    std::string path = write(dir, "g.nc", o);
    l2sample::scene sc(o);
    // The bits are joined with OR and tested with a nonzero AND, so a pixel is masked if it has
    // either flag, not only if it has both.
    const uint32_t mask = (1u << l2sample::CLDICE) | (1u << l2sample::LAND);

    auto r = run_tool({"stats", path, "--mask", "CLDICE,LAND"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(path + "\n  mask: CLDICE,LAND\n", 0), 0u) << r.out;
    auto rows = stats_rows(r.out);
    size_t expected_rows = 0;
    for (size_t j = 0; j < sc.products().size(); ++j) {
        const auto &prod = sc.products()[j];
        int vpp = sc.values_per_pixel(static_cast<int>(j));
        for (int k = 0; k < vpp; ++k) {
            std::string name = prod.name;
            // Only products with several values per pixel get a wavelength suffix, and each
            // wavelength then has a row of its own.
            if (vpp > 1)
                name += "_" + std::to_string(prod.extent == l2sample::third_dim::wavelength_3d
                                                 ? sc.wave3d_wavelengths()[k]
                                                 : sc.band_wavelengths()[k]);
            SCOPED_TRACE(name);
            ++expected_rows;
            expected_stats e;
            for (int line = 0; line < sc.lines(); ++line)
                for (int px = 0; px < sc.pixels(); ++px) {
                    ++e.values;
                    float v = sc.decoded(static_cast<int>(j), line, px, k);
                    // The mask is tested before NaN, so a pixel that is both masked and NaN counts
                    // as masked only. The three branches exclude each other, and masked + nan +
                    // valid equals values.
                    if (sc.flags(line, px) & mask) {
                        ++e.masked;
                    } else if (std::isnan(v)) {
                        ++e.nan;
                    } else {
                        ++e.valid;
                        e.min = std::min(e.min, double(v));
                        e.max = std::max(e.max, double(v));
                        e.sum += v;
                        e.sum2 += double(v) * v;
                    }
                }
            ASSERT_EQ(rows.count(name), 1u) << r.out;
            const auto &got = rows[name];
            EXPECT_EQ(got[0], std::to_string(e.values));
            EXPECT_EQ(got[1], std::to_string(e.valid));
            EXPECT_EQ(got[2], std::to_string(e.nan));
            EXPECT_EQ(got[5], std::to_string(e.masked));
            EXPECT_EQ(got[11], prod.units.empty() ? "-" : prod.units);
            if (e.valid == 0) {
                // With no valid value there is nothing to compare, and the mean below would divide
                // by zero. The minimum must then be printed as a dash.
                EXPECT_EQ(got[7], "-");
                continue;
            }
            double mean = e.sum / e.valid;
            // Population standard deviation from the running sums. For 1, 2 and 3 the sum is 6 and
            // the sum of squares 14, so it is sqrt(14 / 3 - 4), about 0.816. Rounding can push the
            // difference just below zero for nearly constant data, and the max keeps sqrt from
            // returning NaN.
            double sd = std::sqrt(std::max(0.0, e.sum2 / e.valid - mean * mean));
            auto near = [](const std::string &text, double want) {
                double got = std::stod(text);
                // The tolerance is absolute for magnitudes up to 1 and relative above: 1e-5 for
                // 0.003, but 0.0025 for 250. It allows for rounding in the printed text.
                EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, std::fabs(want))) << text;
            };
            near(got[7], e.min);
            near(got[8], e.max);
            near(got[9], mean);
            near(got[10], sd);
        }
    }
    // Each expected name was found above, so equal counts mean that stats printed no further
    // products.
    EXPECT_EQ(rows.size(), expected_rows);
    // The sample has clouds and land, so the mask really removes pixels.
    EXPECT_NE(rows.at("chlor_a")[5], "0");
}

TEST(Stats, WorkersPrintInInputOrderLikeOneProcess) {
    temp_dir dir;
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
        // Formats alternate and the line counts run from 10 to 13, each granule with its own seed,
        // so blocks printed in the wrong order could not pass unnoticed.
        auto o = sample_options(i % 2 ? format::hdf4 : format::netcdf, geolocation::full, 10 + i, 14);
        o.seed = static_cast<uint32_t>(i + 1);
        files.push_back(write(dir, "g" + std::to_string(i), o));
    }
    // The copy is taken before any file name is added, so the two commands differ only in the -j
    // option.
    std::vector<std::string> seq_args = {"stats", "-p", "chlor_a,sst"}, par_args = seq_args;
    seq_args.insert(seq_args.end(), files.begin(), files.end());
    par_args.insert(par_args.end(), {"-j", "3"});
    par_args.insert(par_args.end(), files.begin(), files.end());
    auto seq = run_tool(seq_args), par = run_tool(par_args);
    ASSERT_EQ(seq.status, 0) << seq.err;
    ASSERT_EQ(par.status, 0) << par.err;
    EXPECT_EQ(par.out, seq.out);
    size_t at = 0;
    for (const auto &f : files) {
        // Each search starts after the previous match, so the headings have to appear in input
        // order. The equality above extends that to the output of the workers.
        size_t pos = seq.out.find(f + "\n", at);
        ASSERT_NE(pos, std::string::npos) << f;
        at = pos + 1;
    }
}

// Decode threads change nothing that stats prints, in one process or in workers.
TEST(Stats, DecodeThreadsPrintWhatOneThreadPrints) {
    temp_dir dir;
    auto o = sample_options(format::netcdf, geolocation::full, 40, 30);
    o.chunk_lines = 8;
    const std::string a = write(dir, "a.nc", o);
    // The same options are reused with another seed, so both granules keep the shape and the
    // chunk_lines set above.
    o.seed = 7;
    const std::string b = write(dir, "b.nc", o);
    auto one = run_tool({"stats", a, b, "--threads", "1"});
    ASSERT_EQ(one.status, 0) << one.err;
    // The first element spells out its type because the loop needs it to deduce the list; the rest
    // can then be plain braces. The last case passes neither -j nor --threads and so covers the
    // defaults.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"stats", a, b, "--threads", "8"},
                                                 {"stats", a, b, "-j", "2", "--threads", "3"},
                                                 {"stats", a, b}}) {
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // The argument count identifies the failing case: 5, 7 and 3 are all different.
        EXPECT_EQ(r.out, one.out) << args.size();
    }
}

// ---- quicklook -------------------------------------------------------------------

TEST(Quicklook, PngHasTheSwathSizeAndTransparentBadPixels) {
    struct shape {
        int lines, pixels, width;  // width: at least 200 for the colour bar
    };
    // One granule is narrower than the minimum width and one is wider. The 30 pixels of the first
    // sit at the left of an image 200 wide, and the columns beyond them are not checked.
    for (shape s : {shape{20, 30, 200}, shape{16, 240, 240}}) {
        SCOPED_TRACE(s.pixels);
        temp_dir dir;
        auto o = sample_options(format::netcdf, geolocation::full, s.lines, s.pixels);
        std::string path = write(dir, "g.nc", o), png = dir.file("q.png");
        l2sample::scene sc(o);
        // With --no-flip, image column and row equal stored pixel and line, so the loops below
        // need no mapping.
        auto r = run_tool({"quicklook", path, "-p", "chlor_a", "-o", png, "--no-flip"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, png + "\n");
        png_image img;
        ASSERT_TRUE(read_png(png, img));
        EXPECT_EQ(img.width, s.width);
        // The panel under the swath is 44 rows high at text scale 1, so 20 lines give an image of
        // 64 rows.
        EXPECT_EQ(img.height, s.lines + 44);
        int chl = sc.find("chlor_a"), nan_pixels = 0;
        for (int line = 0; line < s.lines; ++line)
            for (int px = 0; px < s.pixels; ++px) {
                bool bad = std::isnan(sc.decoded(chl, line, px));
                nan_pixels += bad;
                ASSERT_EQ(img.alpha(px, line), bad ? 0 : 255) << line << "," << px;
            }
        // Guards the loop above: without a single NaN pixel it would say nothing about
        // transparency.
        EXPECT_GT(nan_pixels, 0);
        // The colour-bar panel is opaque.
        EXPECT_EQ(img.alpha(0, s.lines + 1), 255);
        EXPECT_EQ(img.alpha(img.width - 1, img.height - 1), 255);
    }
}

TEST(Quicklook, MaskedPixelsAreTransparentOnALogScale) {
    temp_dir dir;
    auto o = sample_options(format::hdf4, geolocation::full, 14, 30);
    std::string path = write(dir, "g.hdf", o), png = dir.file("q.png");
    l2sample::scene sc(o);
    auto r = run_tool({"quicklook", path, "-p", "chlor_a", "-o", png, "--log", "--range", "0.01:10", "--mask",
                       "CLDICE", "--no-flip"});
    ASSERT_EQ(r.status, 0) << r.err;
    png_image img;
    ASSERT_TRUE(read_png(png, img));
    int chl = sc.find("chlor_a");
    for (int line = 0; line < 14; ++line)
        for (int px = 0; px < 30; ++px) {
            // Only NaN and the masked flag may hide a pixel. A value outside the 0.01:10 range
            // must still be drawn opaque.
            bool hidden =
                std::isnan(sc.decoded(chl, line, px)) || (sc.flags(line, px) & (1u << l2sample::CLDICE));
            ASSERT_EQ(img.alpha(px, line), hidden ? 0 : 255) << line << "," << px;
        }
}

// Places where the image shows text exactly as the font draws it in black.
int text_found(const png_image &img, const std::string &text, int scale) {
    const int w = cli::text_width(text, scale), h = cli::GLYPH_HEIGHT * scale;
    std::vector<cli::rgba> glyphs(static_cast<size_t>(w) * h, cli::rgba{255, 255, 255, 255});
    cli::draw_text(glyphs, w, h, 0, 0, text, {0, 0, 0, 255}, scale);
    int found = 0;
    for (int y = 0; y + h <= img.height; ++y)
        for (int x = 0; x + w <= img.width; ++x) {
            bool match = true;
            for (int j = 0; match && j < h; ++j)
                for (int i = 0; match && i < w; ++i)
                    match = img.ink(x + i, y + j) == (glyphs[static_cast<size_t>(j) * w + i].r == 0);
            found += match;
        }
    return found;
}

// The colour the tool gives a box of values on a linear range.
cli::rgba colour_of(const std::vector<float> &box, double lo, double hi) {
    double sum = 0;
    int n = 0;
    for (float v : box)
        if (!std::isnan(v)) {
            sum += std::min(1.0, std::max(0.0, (v - lo) / (hi - lo)));
            ++n;
        }
    return n ? cli::ramp_colour(sum / n) : cli::rgba{0, 0, 0, 0};
}

// A transparent pixel is compared by alpha alone, as its colour cannot be seen. The assertions
// leave only this function, so a caller's loop goes on to the next pixel after a failure.
void expect_colour(const png_image &img, int x, int y, cli::rgba want) {
    const cli::rgba got = img.at(x, y);
    if (want.a == 0) {
        ASSERT_EQ(got.a, 0) << x << "," << y;
        return;
    }
    ASSERT_TRUE(got.r == want.r && got.g == want.g && got.b == want.b && got.a == 255) << x << "," << y;
}

// A product that follows latitude (sst of the synthetic planet) shows which
// line and pixel each image row and column holds: north is up and east to the
// right for passes both ways, the stored order with --no-flip, and the
// panel says where north is.
TEST(Quicklook, NorthUpWhicheverWayThePassRuns) {
    const std::string up = "N \u2191", down = "N \u2193";
    struct pass {
        bool descending, no_flip;
        bool lines_reversed, pixels_reversed;  // what the image shows of the stored order
        std::string note;
    };
    // Each row gives the pass direction, the flag, and the reversals and note that must follow
    // from them. The checks below test the table against the scene as well as the image against
    // the table.
    const std::vector<pass> passes = {
        {false, false, true, false, up},  // the sample's pixels already run west to east going north
        {true, false, false, true, up},
        {false, true, false, false, down},
        {true, true, false, false, up},
    };
    const int lines = 40, pixels = 30;
    for (const pass &c : passes) {
        SCOPED_TRACE(std::string(c.descending ? "descending" : "ascending") +
                     (c.no_flip ? ", --no-flip" : ""));
        temp_dir dir;
        auto o = sample_options(format::netcdf, geolocation::full, lines, pixels);
        o.geographic = true;
        o.descending = c.descending;
        o.start_lat = 30;
        std::string path = write(dir, "g.nc", o), png = dir.file("q.png");
        l2sample::scene sc(o);
        std::vector<std::string> args = {"quicklook", path, "-p", "sst", "-o", png, "--range", "0:30"};
        if (c.no_flip) args.push_back("--no-flip");
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        png_image img;
        ASSERT_TRUE(read_png(png, img));
        ASSERT_EQ(img.height, lines + 44);
        auto line_of = [&](int y) { return c.lines_reversed ? lines - 1 - y : y; };
        auto pixel_of = [&](int x) { return c.pixels_reversed ? pixels - 1 - x : x; };
        const int sst = sc.find("sst");
        int valid = 0;
        for (int y = 0; y < lines; ++y)
            for (int x = 0; x < pixels; ++x) {
                const float v = sc.decoded(sst, line_of(y), pixel_of(x));
                valid += !std::isnan(v);
                expect_colour(img, x, y, colour_of({v}, 0, 30));
            }
        // Requires more than 300 of the 1200 pixels to hold a value, so that the colour comparison
        // has enough data to reveal a wrong orientation.
        EXPECT_GT(valid, lines * pixels / 4);
        // Compares the latitudes of the middle pixel in the top and bottom image rows. This
        // confirms from the geolocation itself that the expected note is right.
        const bool north_up =
            sc.latitude(line_of(0), pixels / 2) > sc.latitude(line_of(lines - 1), pixels / 2);
        EXPECT_EQ(north_up, c.note == up);
        if (!c.no_flip) {
            // East to the right is promised only when the tool may flip, so --no-flip cases skip
            // this check.
            EXPECT_GT(sc.longitude(lines / 2, pixel_of(pixels - 1)), sc.longitude(lines / 2, pixel_of(0)));
        }
        // The note must appear once and the opposite one not at all; a panel showing both arrows
        // would fail.
        EXPECT_EQ(text_found(img, c.note, 1), 1);
        EXPECT_EQ(text_found(img, c.note == up ? down : up, 1), 0);
    }
}

// --width shrinks a wide granule to boxes of whole lines and pixels, each the
// mean of its valid values; the text and the panel grow with the width.
TEST(Quicklook, WidthShrinksLargeGranulesAndTextScalesWithTheImage) {
    temp_dir dir;
    const int lines = 200, pixels = 1354;
    auto o = sample_options(format::netcdf, geolocation::full, lines, pixels);
    std::string path = write(dir, "g.nc", o), png = dir.file("q.png");
    l2sample::scene sc(o);
    const int sst = sc.find("sst");
    struct size_case {
        std::string width;  // --width, or none
        int image_width, swath_lines, text_scale;
    };
    // A width above the granule's, such as 5000, must not enlarge it. For 677 the shrink factor is
    // 1354 / 677 = 2, so 200 lines become 100. For 200 it is 6.77, and 200 / 6.77 = 29.5 lines
    // appear as 30.
    for (const size_case &c :
         {size_case{"", 1354, 200, 4}, {"5000", 1354, 200, 4}, {"677", 677, 100, 2}, {"200", 200, 30, 1}}) {
        SCOPED_TRACE(c.width);
        std::vector<std::string> args = {"quicklook", path,      "-p",    "sst",      "-o",
                                         png,         "--range", "20:30", "--no-flip"};
        if (!c.width.empty()) args.insert(args.end(), {"--width", c.width});
        auto r = run_tool(args);
        ASSERT_EQ(r.status, 0) << r.err;
        png_image img;
        ASSERT_TRUE(read_png(png, img));
        EXPECT_EQ(img.width, c.image_width);
        // The panel grows with the text scale: at width 677 the image is 100 + 44 * 2 = 188 rows
        // high.
        EXPECT_EQ(img.height, c.swath_lines + 44 * c.text_scale);
        // The tallest run of panel rows with text in them is one line of glyphs.
        int run = 0, tallest = 0;
        for (int y = c.swath_lines; y < img.height; ++y) {
            bool any = false;
            // Scanning starts below the swath, so dark data cannot be mistaken for text. One black
            // pixel is enough to count the row as text, and a row without any ends the run.
            for (int x = 0; x < img.width && !any; ++x) any = img.ink(x, y);
            run = any ? run + 1 : 0;
            tallest = std::max(tallest, run);
        }
        EXPECT_EQ(tallest, 7 * c.text_scale);
        if (c.width != "677") continue;
        for (int y = 0; y < c.swath_lines; ++y)
            for (int x = 0; x < c.image_width; ++x)
                expect_colour(
                    img, x, y,
                    colour_of({sc.decoded(sst, 2 * y, 2 * x), sc.decoded(sst, 2 * y, 2 * x + 1),
                               sc.decoded(sst, 2 * y + 1, 2 * x), sc.decoded(sst, 2 * y + 1, 2 * x + 1)},
                              20, 30));
    }
}

// ---- sample ----------------------------------------------------------------------

TEST(Sample, WritesAGranuleThatInfoReads) {
    temp_dir dir;
    std::string out = dir.file("s.hdf");
    auto r = run_tool(
        {"sample", out, "--format", "hdf4", "--geolocation", "control", "--lines", "9", "--pixels", "21"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, out + "\n");
    r = run_tool({"info", out, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The element is copied on purpose: the array is a temporary, and a reference into it would
    // dangle after this statement.
    json g = parse_json(r.out)[0];
    EXPECT_EQ(g["format"].str, "HDF4");
    EXPECT_EQ(g["geolocation"].str, "control");
    EXPECT_EQ(g["lines"].num, 9);
    EXPECT_EQ(g["pixels"].num, 21);
}

// ---- errors ----------------------------------------------------------------------

TEST(Errors, BadArgumentsPrintTheUsageAndExitTwo) {
    temp_dir dir;
    std::string path = write(dir, "g.nc", sample_options(format::netcdf, geolocation::full, 6, 10));
    struct bad {
        std::vector<std::string> args;
        std::string message;  // first line of stderr
        std::string usage;    // usage line that follows
    };
    // Some of these mistakes show in the arguments alone, while others appear only once the
    // granule is open, such as a pixel range starting at 20 in a granule of 10. Both kinds count
    // as usage errors and must exit with 2.
    const std::vector<bad> cases = {
        {{}, "usage: l2swath COMMAND [ARGS...]", ""},
        {{"frobnicate"}, "l2swath: unknown command \"frobnicate\"", "usage: l2swath COMMAND"},
        {{"info"}, "l2swath info: no FILE given", "usage: l2swath info"},
        {{"info", path, "--bogus"}, "l2swath info: unknown option --bogus", "usage: l2swath info"},
        {{"dump", path}, "l2swath dump: no products given (-p)", "usage: l2swath dump"},
        {{"dump", path, "-p"}, "l2swath dump: -p needs a value", "usage: l2swath dump"},
        {{"dump", path, "-p", "chlor_a", "--lines", "5:2"},
         "l2swath dump: --lines wants FIRST:END (0-based, END excluded), not \"5:2\"",
         "usage: l2swath dump"},
        {{"dump", path, "-p", "chlor_a", "--pixels", "20:"},
         "l2swath dump: --pixels selects no pixels: the granule has 10 pixels",
         "usage: l2swath dump"},
        {{"stats", path, "-j", "0"},
         "l2swath stats: --jobs wants a whole number from 1 to 256, not \"0\"",
         "usage: l2swath stats"},
        {{"stats", path, "--threads", "257"},
         "l2swath stats: --threads wants a whole number from 1 to 256, not \"257\"",
         "usage: l2swath stats"},
        {{"quicklook", path, "-p", "chlor_a"},
         "l2swath quicklook: no output file given (-o)",
         "usage: l2swath quicklook"},
        {{"quicklook", path, "-p", "chlor_a", "-o", dir.file("x.png"), "--range", "3:1"},
         "l2swath quicklook: --range wants MIN:MAX with MIN below MAX, not \"3:1\"",
         "usage: l2swath quicklook"},
        {{"quicklook", path, "-p", "chlor_a", "-o", dir.file("x.png"), "--width", "199"},
         "l2swath quicklook: --width wants a whole number from 200 to 100000, not \"199\"",
         "usage: l2swath quicklook"},
        {{"quicklook", path, "-p", "Rrs", "-o", dir.file("x.png")},
         "l2swath quicklook: \"Rrs\" is a 3D product: name one wavelength, e.g. Rrs_",
         "usage: l2swath quicklook"},
        {{"sample", dir.file("s.nc"), "--format", "grib"},
         "l2swath sample: --format wants netcdf or hdf4, not \"grib\"",
         "usage: l2swath sample"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        auto r = run_tool(c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        auto lines = split_lines(r.err);
        ASSERT_GE(lines.size(), 2u) << r.err;
        // Only the beginning is compared, so a message in the table may stop before a part that
        // depends on the sample, such as the wavelength after Rrs_.
        EXPECT_EQ(lines[0].substr(0, c.message.size()), c.message);
        if (!c.usage.empty()) {
            EXPECT_EQ(lines[1].rfind(c.usage, 0), 0u) << r.err;
        }
    }
    // Several cases name this file as their output, so a rejected command must not leave one
    // behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("x.png")));
}

TEST(Errors, UnusableFilesAndNamesExitOneWithAPlainMessage) {
    temp_dir dir;
    std::string nc = write(dir, "g.nc", sample_options(format::netcdf, geolocation::full, 6, 10));
    std::string hdf = write(dir, "g.hdf", sample_options(format::hdf4, geolocation::full, 6, 10));
    std::string text = dir.file("notes.txt"), missing = dir.file("missing.nc");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool runs.
    std::ofstream(text) << "not a granule\n";
    struct bad {
        std::vector<std::string> args;
        std::string err;
    };
    // Here the whole of stderr is compared, so an extra line fails as well. The suggestion of
    // Rrs_469 depends on the wavelengths of the sample and must change with them.
    const std::vector<bad> cases = {
        {{"info", missing}, "l2swath: cannot read " + missing + ": No such file or directory\n"},
        {{"stats", text}, "l2swath: " + text + " is not an HDF4 or netCDF4 file\n"},
        {{"dump", nc, "-p", "chlor_a,nope"}, "l2swath: product \"nope\" not found in " + nc + "\n"},
        {{"dump", nc, "-p", "Rrs_999"},
         "l2swath: product \"Rrs_999\" not found in " + nc + "; did you mean Rrs_469?\n"},
        // Each granule is reported, and the run goes on.
        {{"stats", nc, hdf, "-p", "sst,nope"},
         "l2swath: product \"nope\" not found in " + nc + "\nl2swath: product \"nope\" not found in " + hdf +
             "\n"},
        {{"stats", nc, "--mask", "CLDICE,CLOUDY"}, "l2swath: flag \"CLOUDY\" not found in " + nc + "\n"},
        {{"quicklook", hdf, "-p", "chlor_a", "-o", dir.file("no/such/dir.png")},
         "l2swath: cannot write " + dir.file("no/such/dir.png") + ": No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err);
        auto r = run_tool(c.args);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        // Nothing may reach stdout, even where part of the request could be met: sst exists in
        // both granules, yet the unknown name beside it suppresses their output.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(Errors, InfoReportsTheGranulesTheReaderRefusesAndDescribesTheRest) {
    temp_dir dir;
    std::string nc = write(dir, "g.nc", sample_options(format::netcdf, geolocation::control, 6, 10));
    std::string hdf = write(dir, "g.hdf", sample_options(format::hdf4, geolocation::navigation, 6, 10));
    std::string missing = dir.file("missing.nc"), binned = dir.file("binned.nc");
    ASSERT_EQ(run_tool({"bin", nc, "-p", "sst", "-o", binned}).status, 0);  // a netCDF4 file, no granule
    for (bool json_out : {true, false}) {
        SCOPED_TRACE(json_out);
        // Refused and readable files alternate, so a run that stopped at the first failure would
        // lose the granules after it.
        std::vector<std::string> args = {"info", missing, nc, binned, hdf};
        if (json_out) args.push_back("--json");
        auto r = run_tool(args);
        ASSERT_TRUE(r.exited);
        // One refused file is enough for status 1, although the other granules are still
        // described.
        EXPECT_EQ(r.status, 1);
        // One plain line each, with the reader's own message.
        EXPECT_EQ(r.err, "l2swath: cannot read " + missing + ": No such file or directory\n" +
                             "l2swath: " + binned + ": openL2 - could not find number_of_lines.\n");
        if (json_out) {
            json all = parse_json(r.out);
            // Refused files leave no entry in the array, so its indexes do not follow the
            // arguments: nc is the second argument but element 0.
            ASSERT_EQ(all.items.size(), 2u);
            EXPECT_EQ(all[0]["file"].str, nc);
            EXPECT_EQ(all[1]["file"].str, hdf);
            EXPECT_EQ(all[1]["geolocation"].str, "navigation");
            // The HDF4 granule is described as when it is opened alone: the netCDF4
            // one before it must not lend it its band count.
            json alone = parse_json(run_tool({"info", "--json", hdf}).out);
            ASSERT_EQ(all[1]["products"].items.size(), alone[0]["products"].items.size());
            for (size_t i = 0; i < alone[0]["products"].items.size(); ++i)
                EXPECT_EQ(all[1]["products"][i]["values_per_pixel"].num,
                          alone[0]["products"][i]["values_per_pixel"].num);
        } else {
            EXPECT_EQ(r.out.rfind(nc + "\n", 0), 0u) << r.out;
            // The blank line before the path separates two granule blocks in the text form.
            EXPECT_NE(r.out.find("\n\n" + hdf + "\n"), std::string::npos) << r.out;
        }
    }
}

TEST(Errors, GranulesWithDifferentControlPointCounts) {
    temp_dir dir;
    std::string a = write(dir, "a.nc", sample_options(format::netcdf, geolocation::control, 8, 40));
    std::string b = write(dir, "b.nc", sample_options(format::netcdf, geolocation::control, 8, 30));
    // info describes each granule as the reader opens it on its own.
    auto r = run_tool({"info", "--json", a, b, a});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    json all = parse_json(r.out);
    ASSERT_EQ(all.items.size(), 3u);
    EXPECT_EQ(all[0]["pixels"].num, 40);
    EXPECT_EQ(all[1]["pixels"].num, 30);
    EXPECT_EQ(all[2]["pixels"].num, 40);
    EXPECT_EQ(all[2]["geolocation"].str, "control");
    // One process reads one count: a granule with another count than those
    // before it is read by a fresh worker, so stats reads both for every -j.
    auto seq = run_tool({"stats", "-p", "sst", a, b, a});
    ASSERT_EQ(seq.status, 0) << seq.err;
    EXPECT_EQ(seq.err, "");
    EXPECT_NE(seq.out.find(b + "\n"), std::string::npos);
    auto par = run_tool({"stats", "-p", "sst", "-j", "2", a, b, a});
    ASSERT_EQ(par.status, 0) << par.err;
    // The workers must print the same bytes as the single run, whichever of them reads which
    // granule.
    EXPECT_EQ(par.out, seq.out);
}

TEST(Errors, ProductsOfTypesTheReaderDoesNotConvert) {
    temp_dir dir;
    std::string path = write(dir, "g.nc", sample_options(format::netcdf, geolocation::full, 6, 10));
    int nc, grp, dims[2], var;
    // The sample is extended in place through the netCDF library with one more product, stored as
    // double.
    ASSERT_EQ(nc_open(path.c_str(), NC_WRITE, &nc), NC_NOERR);
    ASSERT_EQ(nc_inq_grp_ncid(nc, "geophysical_data", &grp), NC_NOERR);
    // The dimensions are looked up in the root group. A variable in a child group may use them,
    // because netCDF-4 makes a group's dimensions visible to the groups below it.
    ASSERT_EQ(nc_inq_dimid(nc, "number_of_lines", &dims[0]), NC_NOERR);
    ASSERT_EQ(nc_inq_dimid(nc, "pixels_per_line", &dims[1]), NC_NOERR);
    ASSERT_EQ(nc_def_var(grp, "depth", NC_DOUBLE, 2, dims, &var), NC_NOERR);
    // Closing writes the new definition to disk, so it has to happen before the tool opens the
    // file. No values are stored, as only the type matters here.
    ASSERT_EQ(nc_close(nc), NC_NOERR);

    // Asking for the product by name is an error with status 1. The stats run below, where it is
    // merely one of those present, succeeds with a notice on stderr.
    auto r = run_tool({"dump", path, "-p", "depth"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "l2swath: product \"depth\" of " + path +
                         " is stored as float64, which the reader does not convert\n");
    // Without a product list stats leaves it out and says so.
    r = run_tool({"stats", path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "l2swath: skipping product \"depth\" of " + path +
                         ": stored as float64, which the reader does not convert\n");
    EXPECT_NE(r.out.find("  chlor_a "), std::string::npos);
    EXPECT_EQ(r.out.find("depth"), std::string::npos);
}

TEST(Help, EveryCommandDescribesItself) {
    // This list and the one further down are written by hand, so a command to be covered has to be
    // added to both.
    for (std::string cmd : {"info", "dump", "stats", "quicklook", "sample"}) {
        auto r = run_tool({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        // Requested help goes to stdout with status 0, whereas the usage shown after a bad
        // argument goes to stderr with status 2.
        EXPECT_EQ(r.out.rfind("usage: l2swath " + cmd + " ", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    auto r = run_tool({"--help"});
    EXPECT_EQ(r.status, 0);
    for (std::string cmd : {"info", "dump", "stats", "quicklook", "sample"})
        EXPECT_NE(r.out.find("  " + cmd + " "), std::string::npos) << cmd;
}

}  // namespace
