// Definitions of the reader's module-wide state, with their load values.
#include "reader/reader_state.h"

namespace l2 {

const char *const group_names[N_GROUPS] = {"sensor_band_parameters", "sensor_tilt",
                                           "scan_line_attributes",   "geophysical_data",
                                           "navigation_data",        "processing_control"};

ds_handle *ds_id_file = nullptr;
int32_t (*grp_id)[N_GROUPS] = nullptr;
ds_handle (*ds_id_prod)[L2_MAX_PRODUCTS] = nullptr;
int32_t (*prodtype)[L2_MAX_PRODUCTS] = nullptr;
float (*slope)[L2_MAX_PRODUCTS] = nullptr;
float (*intercept)[L2_MAX_PRODUCTS] = nullptr;
prod_plan (*prodplan)[L2_MAX_PRODUCTS] = nullptr;
int32_t *flags_type = nullptr;
ds_handle (*ds_id_ll)[3] = nullptr;
ds_handle (*ds_id_date)[3] = nullptr;
ds_handle (*ds_id_geonav)[N_GEONAV] = nullptr;
ds_handle *ds_id_l2_flags = nullptr;
ds_handle *ds_id_eng_qual = nullptr;
ds_handle *ds_id_s_flags = nullptr;
ds_handle *ds_id_nflag = nullptr;
ds_handle *ds_id_pixnum = nullptr;
ds_handle *ds_id_wave = nullptr;
ds_handle *ds_id_wave3d = nullptr;
int32_t *nsta = nullptr;
int32_t *ninc = nullptr;
char **prodlist = nullptr;
int32_t *file_cntl_pnts = nullptr;
int32_t *file_open = nullptr;

int first = 1;
int32_t n_files_open = 0;
unsigned char *databuf = nullptr;
int64_t databufSize = 0;
int32_t bandsPerPixel = 1;
int32_t wavelength_3d = 1;
int32_t one = 1;
int32_t zero32 = 0;
int32_t n_cntl_pnts = 0;
int32_t prev_n_cntl_pnts = -1;
int32_t l2_flags_type = 0;
float geonav[6][9] = {};

pixel_area_info pixelAreaInfo = {0, 0, 0, nullptr, nullptr};
int32_t pixel_area_file = -1;
int32_t *area_last_line = nullptr;

rowgroup_cache cache_l2_flags = {-1, -1, 0, nullptr};
rowgroup_cache cache_eng_qual = {-1, -1, 0, nullptr};
rowgroup_cache cache_s_flags = {-1, -1, 0, nullptr};
rowgroup_cache cache_nflag = {-1, -1, 0, nullptr};
rowgroup_cache cache_pixnum = {-1, -1, 0, nullptr};
rowgroup_cache cache_longitude = {-1, -1, 0, nullptr};
rowgroup_cache cache_latitude = {-1, -1, 0, nullptr};
rowgroup_cache **cache_l2_data = nullptr;
int32_t cache_nprod = 0;
int32_t cache_file = -1;

}  // namespace l2
