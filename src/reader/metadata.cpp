// readL2meta / freeL2meta: the granule-level description of an open file,
// read from global attributes whose names depend on the file's format.
#include <cstdlib>
#include <cstring>

#include "common/fatal.h"
#include "reader/reader_state.h"

namespace {

// A global attribute's name in each format; nullptr where a format has none.
struct meta_name {
    const char *netcdf;
    const char *hdf4;
};

constexpr meta_name kTitle = {"title", "Title"};
constexpr meta_name kInputFiles = {"input_sources", "Input Files"};
constexpr meta_name kDataCenter = {"project", "Data Center"};
constexpr meta_name kNodeCrossingTime = {"equatorCrossingDateTime", "Node Crossing Time"};
constexpr meta_name kStartNode = {"startDirection", "Start Node"};
constexpr meta_name kEndNode = {"endDirection", "End Node"};
// A nullptr name must not reach an attribute lookup: this item is looked up only in the netCDF
// branch of read_metadata, and kSensorName only in the other branch.
constexpr meta_name kInstrument = {"instrument", nullptr};
constexpr meta_name kMission = {"platform", "Mission"};
constexpr meta_name kSensorName = {nullptr, "Sensor Name"};
constexpr meta_name kOrbit = {"orbit_number", "Orbit Number"};
constexpr meta_name kNorth = {"northernmost_latitude", "Northernmost Latitude"};
constexpr meta_name kSouth = {"southernmost_latitude", "Southernmost Latitude"};
constexpr meta_name kWest = {"westernmost_longitude", "Westernmost Longitude"};
constexpr meta_name kEast = {"easternmost_longitude", "Easternmost Longitude"};
constexpr meta_name kStartCenterLat = {"start_center_latitude", "Start Center Latitude"};
constexpr meta_name kStartCenterLon = {"start_center_longitude", "Start Center Longitude"};
constexpr meta_name kEndCenterLat = {"end_center_latitude", "End Center Latitude"};
constexpr meta_name kEndCenterLon = {"end_center_longitude", "End Center Longitude"};
constexpr meta_name kNodeLon = {"equatorCrossingLongitude", "Orbit Node Longitude"};

// Names shared by both formats.
constexpr const char *kSourceAttr = "source";
constexpr const char *kFilledScanLines = "Filled Scan Lines";
constexpr const char *kFlagPercentages = "Flag Percentages";
constexpr const char *kMissionCharacteristics = "Mission Characteristics";
constexpr const char *kSensorCharacteristics = "Sensor Characteristics";
constexpr const char *kPixelStart = "LAC Pixel Start Number";
constexpr const char *kPixelSubsampling = "LAC Pixel Subsampling";

// A copy of a text attribute, or nullptr when it is absent.
char *optional_text(ds_handle h, const char *name) {
    // The string that is returned becomes the record's own, and freeL2meta later hands it to free.
    if (findAttr(h, name) == -1) return nullptr;
    return readAttrStr(h, name);
}

// Gives the record a heap string that freeL2meta can free, wherever the source text lives. The
// argument must be a terminated string; if malloc fails the result is nullptr, which looks like an
// absent item.
char *copy_text(const char *s) {
    const size_t n = std::strlen(s) + 1;
    char *t = static_cast<char *>(std::malloc(n));
    if (t != nullptr) std::memcpy(t, s, n);
    return t;
}

// Converted to the item's type whatever the file stores; absent: unchanged.
void value_float(ds_handle h, const char *name, float *dest) { readAttrTyped(h, name, DS_FLOAT32, 1, dest); }
void value_int(ds_handle h, const char *name, int32_t *dest) { readAttrTyped(h, name, DS_INT32, 1, dest); }

int32_t read_metadata(granule_meta_struct *meta, int32_t ifile) {
    // An index no open ever handed out has no slot; a closed file's
    // handles may belong to another file now.
    const l2::reader_context &c = l2::reader();
    // The order matters: the range test guards the index into slots, and the nullptr test guards
    // the read of `open`. On -1 the record has not been touched.
    if (meta == nullptr || ifile < 0 || ifile >= c.n_files_open || c.slots[ifile] == nullptr ||
        !c.slots[ifile]->open)
        return -1;
    const l2::file_slot &s = *c.slots[ifile];

    const ds_handle root = s.ds_id_file;
    const bool netcdf = root.fftype == DS_FMT_NETCDF4;
    // Picks the column for this file's format. The result can be nullptr, so items that lack a
    // name in one format are asked for only inside the matching branch below.
    auto name = [netcdf](const meta_name &m) { return netcdf ? m.netcdf : m.hdf4; };

    // All text pointers are cleared before anything is read, so that items not found stay nullptr
    // and freeL2meta can take the record. Strings from an earlier read are not released here: free
    // a reused record first, or they leak.
    meta->title = nullptr;
    meta->data_center = nullptr;
    meta->mission = nullptr;
    meta->mission_characteristics = nullptr;
    meta->sensor_name = nullptr;
    meta->instrument_name = nullptr;
    meta->sensor_characteristics = nullptr;
    meta->input_files = nullptr;
    meta->spare_text = nullptr;
    meta->node_crossing_time = nullptr;
    meta->start_node = nullptr;
    meta->end_node = nullptr;

    int32_t type = 0, count = 0;
    // The title is the one attribute that must exist: without it the read ends in l2::fatal, while
    // other missing texts just stay nullptr. The type and count are not used afterwards.
    if (infoAttr(root, name(kTitle), &type, &count) != 0)
        l2::fatal(stdout, -1, "Error - Could not find global attribute \"%s\" in file: %d\n", name(kTitle),
                  ifile);
    meta->title = readAttrStr(root, name(kTitle));

    // netCDF keeps the input-file list in "processing_control"; a file
    // without that group has no list.
    ds_handle inputs = root;
    // Only the container id changes; the copied handle keeps the root's other fields, including
    // its format.
    if (netcdf) inputs.fid = s.grp_id[l2::GRP_PROCESSING];
    if (!netcdf || inputs.fid >= 0) {
        meta->input_files = optional_text(inputs, name(kInputFiles));
        // The fallback looks in the same container as the first attempt: the group for netCDF, the
        // root otherwise.
        if (meta->input_files == nullptr) meta->input_files = optional_text(inputs, kSourceAttr);
    }

    meta->data_center = optional_text(root, name(kDataCenter));
    // Numeric items are not cleared beforehand, so when the attribute is absent the record keeps
    // the value it had before the call. A caller that needs to notice this must preset the fields.
    value_int(root, kFilledScanLines, &meta->filled_scan_lines);
    // Clamped to the record's table: a file may store more values than it holds.
    const int32_t n_pct =
        readAttrTyped(root, kFlagPercentages, DS_FLOAT32, L2_MAX_FLAG_PCT, meta->flag_percentages);
    // A negative result leaves the old count in place, just as absent numeric items keep their old
    // values.
    if (n_pct >= 0) meta->n_flag_percentages = n_pct;
    meta->node_crossing_time = optional_text(root, name(kNodeCrossingTime));
    meta->start_node = optional_text(root, name(kStartNode));
    meta->end_node = optional_text(root, name(kEndNode));

    if (netcdf) {
        meta->instrument_name = optional_text(root, name(kInstrument));
        meta->mission = optional_text(root, name(kMission));
        // The sensor name is derived, not stored, in netCDF files, so the instrument and the
        // platform must be read before this line.
        meta->sensor_name = copy_text(instrumentPlatform2SensorName(meta->instrument_name, meta->mission));
    } else {
        meta->sensor_name = optional_text(root, name(kSensorName));
        meta->mission = optional_text(root, name(kMission));
        // The other format works the opposite way: the sensor name is stored and the instrument
        // follows from its id. A negative id means no match, and instrument_name stays nullptr.
        const int32_t id = sensorName2SensorId(meta->sensor_name);
        if (id >= 0) meta->instrument_name = copy_text(sensorId2InstrumentName(id));
    }

    meta->mission_characteristics = optional_text(root, kMissionCharacteristics);
    meta->sensor_characteristics = optional_text(root, kSensorCharacteristics);

    value_int(root, name(kOrbit), &meta->orbit_number);
    value_float(root, name(kNorth), &meta->north_latitude);
    value_float(root, name(kSouth), &meta->south_latitude);
    value_float(root, name(kWest), &meta->west_longitude);
    value_float(root, name(kEast), &meta->east_longitude);
    value_float(root, name(kStartCenterLat), &meta->start_center_latitude);
    value_float(root, name(kStartCenterLon), &meta->start_center_longitude);
    value_float(root, name(kEndCenterLat), &meta->end_center_latitude);
    value_float(root, name(kEndCenterLon), &meta->end_center_longitude);
    value_float(root, name(kNodeLon), &meta->node_longitude);

    value_int(root, kPixelStart, &meta->pixel_start);
    value_int(root, kPixelSubsampling, &meta->pixel_subsampling);
    // Success says only that the file was open and had a title; callers must still test each
    // optional text for nullptr.
    return 0;
}

}  // namespace

// Returns 0 for a filled record and -1 for a null record or an index with no open file; L2_ERROR
// is the value given to guarded for failures.
extern "C" int32_t readL2meta(granule_meta_struct *meta, int32_t ifile) {
    return l2::guarded(L2_ENTRY("readL2meta"), int32_t{L2_ERROR}, [&] { return read_metadata(meta, ifile); });
}

// Frees the texts but not the record itself, and leaves the pointers as they were. Call it once
// per filled record, and do not read the texts afterwards; the next readL2meta that finds its file
// open resets them.
extern "C" int32_t freeL2meta(granule_meta_struct *meta) {
    if (meta == nullptr) return 0;
    // free ignores nullptr, so absent items need no test. The pointers must have been set, though:
    // a record that readL2meta refused with -1 still holds whatever the caller put there.
    std::free(meta->title);
    std::free(meta->input_files);
    std::free(meta->sensor_name);
    std::free(meta->data_center);
    std::free(meta->spare_text);
    std::free(meta->node_crossing_time);
    std::free(meta->start_node);
    std::free(meta->end_node);
    std::free(meta->mission);
    std::free(meta->mission_characteristics);
    std::free(meta->instrument_name);
    std::free(meta->sensor_characteristics);
    return 0;
}
