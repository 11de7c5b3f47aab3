/*
 * expand3D.h — three-dimensional product expansion for the binner.
 *
 * set_mapper inspects the first input file once per process and turns the
 * binner's product list into per-wavelength names ("Rrs_443"); from then on
 * the reader translates each name to the file's variable and slice.
 * Errors end the process with a message, or leave as standard exceptions.
 */
#ifndef L2SWATH_EXPAND3D_H
#define L2SWATH_EXPAND3D_H

#include <cstdint>
#include <string>
#include <vector>

#include "l2swath_export.h"
#include "readL2scan.h"

/* The binner's parameter record; the expansion only passes it along. */
struct input_struct;

/* Whether a requested per-wavelength name used wavelength wv (nm). */
L2SWATH_API bool found_wv(int32_t wv);

/* Position of the first product of the record named exactly name, or -1. */
L2SWATH_API int32_t get_l2prod_index(const l2prod_struct &l2, const char *name);

/* A non-empty flag-use text switches quality-flag use on; returns its state. */
L2SWATH_API bool set_l2_flags_use(const std::string &flaguse);

/* Reads the first (netCDF4) file, splits product_list at commas and spaces,
 * parses range suffixes, expands whole 3D products and fills the name maps.
 * requested receives the final list to open every file with. */
L2SWATH_API void set_mapper(const std::string &path, std::string &product_list,
                            std::vector<std::string> &requested);

/* Strips "=min:max" suffixes; records every bare name's valid range. */
L2SWATH_API std::vector<std::string> create_min_max_values(const std::vector<std::string> &entries);

/* Replaces whole 3D products by their per-wavelength names (appended). */
L2SWATH_API void expand_l2_requested(std::vector<std::string> &list);

/* Appends, per name of list: the name twice, 0, and its valid range. */
L2SWATH_API void set_prodname_3d_to_tilegrid(const input_struct &input, const std::vector<std::string> &list,
                                             const l2prod_struct &l2, std::vector<std::string> &prodnames,
                                             std::vector<std::string> &l2_prodnames,
                                             std::vector<int32_t> &flags, std::vector<float> &min_values,
                                             std::vector<float> &max_values);

#endif
