// l2swath stats: counting values, merging counts and moments, and printing them.
#include "stats_core.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace cli {

namespace {

constexpr int64_t UNITS_PER_FILE = 1000;  // progress units of one granule

// Sums of the valid values less the first one: as steady as running moments
// for data like these, without a division per value (which made stats slower
// than the line reads themselves). Turned into mean and M2 at the end.
struct shifted_sums {
    double shift = 0, sum = 0, sum2 = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();

    // valid_before is the column's count before this value; 0 makes v the shift. The values 10,
    // 12, 14 give shift 10, sum 0+2+4 = 6 and sum2 0+4+16 = 20.
    void add(float v, int64_t valid_before) {
        const double x = v;
        if (valid_before == 0) shift = x;
        const double d = x - shift;
        sum += d;
        sum2 += d * d;
        if (x < min) min = x;
        // Not an else of the test above: the first value has to replace both starting infinities.
        if (x > max) max = x;
    }
};

// One row of a column and how its values are told apart.
struct row_input {
    // Already moved to the column's slice by stats_of, so pixel p lies at p * stride.
    const float *data;
    int32_t stride, pixels;
    const int32_t *flags;  // null: no mask
    uint32_t mask;
    float lo, hi;  // finite
    bool valid_range;
};

// Counts one row into a, in locals: this loop is the hot part of stats, and
// the mask and the fill values are decided once per row.
template <bool Masked, bool Missing>
void count_row(const row_input &in, const swath_reader::column &col, product_stats &a, shifted_sums &sums) {
    // s and valid carry on from the earlier rows, because add must know whether the column has had
    // a valid value yet. The other counters start at 0 and are added to a at the end.
    shifted_sums s = sums;
    int64_t valid = a.valid, nan = 0, fill = 0, inf = 0, masked = 0, out_of_range = 0;
    for (int32_t p = 0; p < in.pixels; ++p) {
        // The mask comes first, so a flagged pixel counts as masked even if it holds NaN or a fill
        // value. With mask 6, flags 4 is masked and flags 1 is not. Without Masked the null flags
        // pointer is never read.
        if (Masked && (static_cast<uint32_t>(in.flags[p]) & in.mask)) {
            ++masked;
            continue;
        }
        const float v = in.data[static_cast<size_t>(p) * in.stride];
        // NaN fails both comparisons and an infinity fails one of them, so neither gets past this
        // test. Missing values can lie inside the limits and need their own look-up.
        if (v >= in.lo && v <= in.hi && !(Missing && col.is_missing(v))) {
            s.add(v, valid++);
            continue;
        }
        // The slow path names the reason for a value the quick test turned away. Whatever kind
        // does not put in one of the four classes still counts as valid.
        switch (col.kind(v, in.valid_range)) {
            case value_kind::nan:
                ++nan;
                break;
            case value_kind::fill:
                ++fill;
                break;
            case value_kind::inf:
                ++inf;
                break;
            case value_kind::out_of_range:
                ++out_of_range;
                break;
            default:
                s.add(v, valid++);
        }
    }
    sums = s;
    // Each pixel went into exactly one counter, so values stays the sum of valid, nan, fill, inf,
    // masked and out_of_range.
    a.values += in.pixels;
    a.valid = valid;
    a.nan += nan;
    a.fill += fill;
    a.inf += inf;
    a.masked += masked;
    a.out_of_range += out_of_range;
}

// Without valid values min and max are still infinities and mean is 0, so a dash is shown instead
// of figures that were never measured.
std::string number(double v, bool have) {
    if (!have) return "-";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    return buf;
}

// A table with names and units to the left, numbers to the right.
std::string text_table(const std::vector<product_stats> &products) {
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"product", "values", "valid", "nan", "fill", "inf", "masked", "out_of_range", "min",
                    "max", "mean", "std", "units"});
    for (const product_stats &p : products) {
        const bool have = p.valid > 0;
        rows.push_back({p.product, std::to_string(p.values), std::to_string(p.valid), std::to_string(p.nan),
                        std::to_string(p.fill), std::to_string(p.inf), std::to_string(p.masked),
                        std::to_string(p.out_of_range), number(p.min, have), number(p.max, have),
                        number(p.mean, have), number(p.std_dev(), have), p.has_units ? p.units : "-"});
    }
    // The header row sets the number of columns; a product row with more cells than it would index
    // past the end of width.
    std::vector<size_t> width(rows[0].size(), 0);
    for (const auto &row : rows)
        for (size_t k = 0; k < row.size(); ++k) width[k] = std::max(width[k], row[k].size());
    std::string out;
    for (const auto &row : rows) {
        std::string line = " ";
        for (size_t k = 0; k < row.size(); ++k) {
            // The first and last columns are left-aligned, the others right-aligned: "nan" in a
            // column 5 wide gets two blanks before it. The last cell gets no padding, so lines do
            // not end in blanks.
            bool left = k == 0 || k + 1 == row.size();
            std::string pad(width[k] - row[k].size(), ' ');
            line += " " + (left ? row[k] + (k + 1 == row.size() ? "" : pad) : pad + row[k]);
        }
        out += line + "\n";
    }
    return out;
}

// Statistics read back as the very doubles computed, so that another engine's
// results compare exactly.
std::string json_or_null(double v, bool have) { return have ? json_number(v, false) : "null"; }

// A product without valid values gets null for its four statistics, and one without units gets
// null rather than an empty string.
std::string json_product(const product_stats &p) {
    const bool have = p.valid > 0;
    return "{\"product\": " + json_string(p.product) +
           ", \"units\": " + (p.has_units ? json_string(p.units) : "null") +
           ", \"values\": " + std::to_string(p.values) + ", \"valid\": " + std::to_string(p.valid) +
           ", \"nan\": " + std::to_string(p.nan) + ", \"fill\": " + std::to_string(p.fill) +
           ", \"inf\": " + std::to_string(p.inf) + ", \"masked\": " + std::to_string(p.masked) +
           ", \"out_of_range\": " + std::to_string(p.out_of_range) +
           ", \"min\": " + json_or_null(p.min, have) + ", \"max\": " + json_or_null(p.max, have) +
           ", \"mean\": " + json_or_null(p.mean, have) + ", \"std\": " + json_or_null(p.std_dev(), have) +
           "}";
}

// indent goes before each product and must be at least two characters long, since the closing
// bracket is set two columns to its left: five blanks give a bracket after three.
std::string json_products(const std::vector<product_stats> &products, const char *indent) {
    if (products.empty()) return "[]";
    std::string out = "[";
    for (size_t k = 0; k < products.size(); ++k)
        out += std::string(k ? "," : "") + "\n" + indent + json_product(products[k]);
    return out + "\n" + std::string(std::strlen(indent) - 2, ' ') + "]";
}

// Quotes a field only if it holds a comma, a quote or a line break, and doubles the quotes inside:
// a"b becomes "a""b".
std::string csv_field(const std::string &s) {
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// CSV has no null, so a statistic that is absent or not finite becomes an empty cell.
std::string csv_number(double v, bool have) { return have && std::isfinite(v) ? json_number(v, false) : ""; }

std::string csv_rows(const std::string &file, const std::vector<product_stats> &products) {
    std::string out;
    for (const product_stats &p : products) {
        const bool have = p.valid > 0;
        out += csv_field(file) + "," + csv_field(p.product) + "," + (p.has_units ? csv_field(p.units) : "") +
               "," + std::to_string(p.values) + "," + std::to_string(p.valid) + "," + std::to_string(p.nan) +
               "," + std::to_string(p.fill) + "," + std::to_string(p.inf) + "," + std::to_string(p.masked) +
               "," + std::to_string(p.out_of_range) + "," + csv_number(p.min, have) + "," +
               csv_number(p.max, have) + "," + csv_number(p.mean, have) + "," +
               csv_number(p.std_dev(), have) + "\n";
    }
    return out;
}

// The column order here must match the order in which csv_rows appends its cells.
const char CSV_HEADER[] =
    "file,product,units,values,valid,nan,fill,inf,masked,out_of_range,min,max,mean,std\n";

// ---- Serialisation: length-prefixed texts, decimal counts, hexadecimal doubles.

void put(std::string &out, const std::string &s) { out += std::to_string(s.size()) + ":" + s; }
// The trailing blank ends the number; reader::count searches for it.
void put(std::string &out, int64_t v) { out += std::to_string(v) + " "; }
// Hexadecimal notation keeps all bits of the double: 1.5 goes out as 0x1.8p+0. The infinities of a
// product without valid values are written as words that strtod reads back.
void put(std::string &out, double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%a ", v);
    out += buf;
}

// A cursor over the serialised text. Each call takes the item at at_ and moves past it, so calls
// must come in the order in which serialize wrote the items.
class reader {
   public:
    explicit reader(std::string_view s) : s_(s) {}
    // Takes a size, a colon and that many bytes: "3:nan" yields nan and moves at_ on by 5. The
    // size decides where the text ends, so it may itself contain colons or blanks.
    std::string text() {
        const size_t colon = s_.find(':', at_);
        if (colon == std::string_view::npos) bad();
        const size_t n = static_cast<size_t>(integer_until(colon));
        if (colon + 1 + n > s_.size()) bad();
        std::string out(s_.substr(colon + 1, n));
        at_ = colon + 1 + n;
        return out;
    }
    int64_t count() {
        const size_t space = s_.find(' ', at_);
        if (space == std::string_view::npos) bad();
        return integer_until(space);
    }
    double real() {
        const size_t space = s_.find(' ', at_);
        if (space == std::string_view::npos) bad();
        const std::string t(s_.substr(at_, space - at_));
        char *end = nullptr;
        const double v = std::strtod(t.c_str(), &end);
        // An empty token needs its own test, because strtod then stops at the terminator just as
        // it does after a complete number.
        if (t.empty() || *end != '\0') bad();
        at_ = space + 1;
        return v;
    }
    bool done() const { return at_ == s_.size(); }
    [[noreturn]] static void bad() {
        throw file_error("l2swath: a worker sent a result that cannot be read");
    }

   private:
    // stop is the index of the delimiter. The whole token before it must be a decimal number, so
    // "12x" throws; at_ then skips the delimiter too.
    int64_t integer_until(size_t stop) {
        const std::string t(s_.substr(at_, stop - at_));
        char *end = nullptr;
        const long long v = std::strtoll(t.c_str(), &end, 10);
        if (t.empty() || *end != '\0') bad();
        at_ = stop + 1;
        return v;
    }
    // A view, not a copy: the text must outlive the reader.
    std::string_view s_;
    size_t at_ = 0;
};

}  // namespace

void product_stats::merge(const product_stats &o) {
    values += o.values;
    nan += o.nan;
    fill += o.fill;
    inf += o.inf;
    masked += o.masked;
    out_of_range += o.out_of_range;
    // A side without valid values carries the starting infinities, which never win here, so no
    // special case is needed.
    min = std::min(min, o.min);
    max = std::max(max, o.max);
    if (o.valid == 0) return;
    // With nothing valid on this side its mean of 0 stands for no data, so the other's moments are
    // taken over as they are.
    if (valid == 0) {
        valid = o.valid;
        mean = o.mean;
        m2 = o.m2;
        return;
    }
    const double na = static_cast<double>(valid), nb = static_cast<double>(o.valid), n = na + nb;
    // Kept apart because mean changes before m2 needs the old difference. Merging {10, 12} (mean
    // 11, m2 2) with {17} gives delta 6, mean 11 + 6*1/3 = 13 and m2 2 + 36*2*1/3 = 26.
    const double delta = o.mean - mean;
    mean += delta * nb / n;
    m2 += o.m2 + delta * delta * na * nb / n;
    valid += o.valid;
}

// Divides by the count, not the count less one: m2 8 over 3 values gives about 1.63. The result is
// 0 without valid values, which printers tell from a real 0 by valid.
double product_stats::std_dev() const {
    return valid > 0 ? std::sqrt(std::max(0.0, m2 / static_cast<double>(valid))) : 0;
}

granule_stats stats_of(const granule_desc &g, const std::vector<std::string> &products,
                       const stats_options &opt, progress *bar) {
    swath_reader sr(g, products);
    const l2prod_struct &rec = sr.record();
    const uint32_t mask = flag_mask(g, rec.flag_names, opt.masks);
    // A mask of 0 selects no flag, so the pointer stays null and the rows below take the unmasked
    // loops.
    const int32_t *flags = mask ? rec.l2_flags : nullptr;
    const auto &cols = sr.columns();
    granule_stats out;
    out.file = g.path;
    out.mask = opt.masks;
    out.products.resize(cols.size());
    // One entry per column, parallel to out.products; the moments there are filled in only after
    // the last line.
    std::vector<shifted_sums> sums(cols.size());
    int64_t reported = 0;
    for (int32_t r = 0; r < rec.n_lines; ++r) {
        sr.read(r);
        for (size_t c = 0; c < cols.size(); ++c) {
            const swath_reader::column &col = cols[c];
            product_stats &a = out.products[c];
            // The common value is finite and within the range: two comparisons.
            const float lo = opt.valid_range ? std::max(col.lo, -FLT_MAX) : -FLT_MAX;
            // FLT_MAX caps an open end: a column range from 0 to infinity becomes 0 to FLT_MAX, so
            // infinite values still reach the slow path.
            const float hi = opt.valid_range ? std::min(col.hi, FLT_MAX) : FLT_MAX;
            const row_input in = {rec.product_data[col.product] + col.slice,
                                  col.stride,
                                  rec.n_pixels,
                                  flags,
                                  mask,
                                  lo,
                                  hi,
                                  opt.valid_range};
            // Picks one of four loops, so that a column without flags or missing values does not
            // pay for those tests at each pixel.
            if (flags)
                col.missing.empty() ? count_row<true, false>(in, col, a, sums[c])
                                    : count_row<true, true>(in, col, a, sums[c]);
            else
                col.missing.empty() ? count_row<false, false>(in, col, a, sums[c])
                                    : count_row<false, true>(in, col, a, sums[c]);
        }
        if (bar) {
            // Computed from the start each time, so rounding does not add up: 300 lines report 3,
            // 3, 4 and reach exactly 1000.
            int64_t now = UNITS_PER_FILE * (r + 1) / rec.n_lines;
            bar->advance(now - reported);
            reported = now;
        }
    }
    // Makes up the full amount for a granule with no lines; otherwise nothing is left to report.
    if (bar) bar->advance(UNITS_PER_FILE - reported);
    for (size_t c = 0; c < cols.size(); ++c) {
        product_stats &a = out.products[c];
        const shifted_sums &s = sums[c];
        a.product = cols[c].name;
        a.has_units = !cols[c].units.empty();
        a.units = cols[c].units;
        // Keeps the default infinities and zeros, which merge and the printers expect of an empty
        // product, and avoids dividing by 0.
        if (a.valid == 0) continue;
        const double n = static_cast<double>(a.valid);
        a.min = s.min;
        a.max = s.max;
        // Undoes the shift. For 10, 12, 14 (shift 10, sum 6, sum2 20) the mean is 10 + 6/3 = 12
        // and m2 is 20 - 36/3 = 8.
        a.mean = s.shift + s.sum / n;
        // Rounding can leave a tiny negative difference when the values are nearly equal, hence
        // the floor at 0.
        a.m2 = std::max(0.0, s.sum2 - s.sum * s.sum / n);
    }
    return out;
}

granule_stats failed_stats(const std::string &file, const std::string &message,
                           const std::vector<std::string> &masks) {
    granule_stats g;
    g.file = file;
    g.ok = false;
    const std::string prefix = "l2swath: ";
    // Strips the prefix only at the very start of the message; elsewhere it stays.
    g.error = message.rfind(prefix, 0) == 0 ? message.substr(prefix.size()) : message;
    g.mask = masks;
    return g;
}

// Writes the fields in a fixed order without names, each list behind its length. deserialize must
// read the same order, so a change to one needs the same change in the other.
std::string serialize(const granule_stats &g) {
    std::string out;
    put(out, g.file);
    // The casts choose the overload: a bool or a size_t would be ambiguous between int64_t and
    // double.
    put(out, static_cast<int64_t>(g.ok));
    put(out, g.error);
    put(out, static_cast<int64_t>(g.mask.size()));
    for (const auto &m : g.mask) put(out, m);
    put(out, static_cast<int64_t>(g.products.size()));
    for (const product_stats &p : g.products) {
        put(out, p.product);
        put(out, static_cast<int64_t>(p.has_units));
        put(out, p.units);
        for (int64_t v : {p.values, p.valid, p.nan, p.fill, p.inf, p.masked, p.out_of_range}) put(out, v);
        // m2 travels rather than the standard deviation, because merge needs it.
        for (double v : {p.min, p.max, p.mean, p.m2}) put(out, v);
    }
    return out;
}

granule_stats deserialize(std::string_view text) {
    reader in(text);
    granule_stats g;
    g.file = in.text();
    g.ok = in.count() != 0;
    g.error = in.text();
    // The length is read once, before the first text, and then counted down.
    for (int64_t k = in.count(); k > 0; --k) g.mask.push_back(in.text());
    for (int64_t k = in.count(); k > 0; --k) {
        product_stats p;
        p.product = in.text();
        p.has_units = in.count() != 0;
        p.units = in.text();
        for (int64_t *v : {&p.values, &p.valid, &p.nan, &p.fill, &p.inf, &p.masked, &p.out_of_range})
            *v = in.count();
        for (double *v : {&p.min, &p.max, &p.mean, &p.m2}) *v = in.real();
        g.products.push_back(p);
    }
    if (!in.done()) reader::bad();  // trailing bytes: not ours
    return g;
}

std::string stats_report::add(const granule_stats &g) {
    ++granules_;
    if (!g.ok) {
        ++failed_;
    } else if (total_) {
        for (const product_stats &p : g.products) {
            // Matched by name, so granules may list products in another order or lack some; the
            // total keeps the order of first appearance.
            auto it = std::find_if(sum_.begin(), sum_.end(),
                                   [&p](const product_stats &s) { return s.product == p.product; });
            if (it == sum_.end()) {
                sum_.push_back(p);
            } else {
                it->merge(p);
            }
        }
    }
    std::string out;
    switch (format_) {
        case stats_format::text:
            // printed_ stays as it was, so a failed granule causes no blank line before the next
            // one.
            if (!g.ok) break;  // its message is on stderr
            out = (printed_ ? "\n" : "") + g.file + "\n";
            if (!g.mask.empty()) out += "  mask: " + join(g.mask, ",") + "\n";
            out += text_table(g.products);
            printed_ = true;
            break;
        case stats_format::csv:
            // The header comes with the first granule even if that one failed; a failed granule
            // adds no row.
            out = (printed_ ? "" : CSV_HEADER) + (g.ok ? csv_rows(g.file, g.products) : "");
            printed_ = true;
            break;
        case stats_format::json: {
            std::string masks = "[";
            for (size_t k = 0; k < g.mask.size(); ++k) masks += (k ? ", " : "") + json_string(g.mask[k]);
            // The first granule opens the object and its array, later ones put a comma before
            // themselves; finish closes both. Failed granules are listed too, with their error.
            out = std::string(printed_ ? ",\n" : "{\"granules\": [\n") +
                  "  {\"file\": " + json_string(g.file) +
                  ", \"status\": " + (g.ok ? "\"ok\"" : "\"failed\"") +
                  (g.ok ? "" : ", \"error\": " + json_string(g.error)) + ", \"mask\": " + masks +
                  "],\n   \"products\": " + json_products(g.products, "     ") + "}";
            printed_ = true;
            break;
        }
    }
    return out;
}

// To be called once, after the last add: it closes what add left open and appends the total, which
// covers only the granules that succeeded.
std::string stats_report::finish() {
    const std::string counts = std::to_string(granules_ - failed_);
    std::string out;
    switch (format_) {
        case stats_format::text:
            if (!total_) break;
            out = std::string(printed_ ? "\n" : "") + "total over " + counts + " granules (" +
                  std::to_string(failed_) + " failed)\n" + text_table(sum_);
            break;
        case stats_format::csv:
            out = printed_ ? "" : CSV_HEADER;
            // The total's rows have an empty file cell, which tells them from a granule's.
            if (total_) out += csv_rows("", sum_);
            break;
        case stats_format::json:
            // Both forms leave the outer object open, so the total can follow before the last
            // brace closes it.
            out = printed_ ? "\n]" : "{\"granules\": []";
            if (total_)
                out += ",\n \"total\": {\"granules\": " + counts +
                       ", \"failed\": " + std::to_string(failed_) +
                       ",\n   \"products\": " + json_products(sum_, "     ") + "}";
            out += "}\n";
            break;
    }
    return out;
}

}  // namespace cli
