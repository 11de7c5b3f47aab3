/*
 * ds_handle.h — the dataset handle and the number type codes that appear in
 * the reader's interface (readdata_cached, get_dtype). The access layer that
 * makes handles is internal to the library. This header compiles as C.
 */
#ifndef L2SWATH_DS_HANDLE_H
#define L2SWATH_DS_HANDLE_H

#include <stdint.h>

/* Format types of a handle. */
#define DS_FMT_HDF4 0
#define DS_FMT_NETCDF4 1

/* Destination type codes of the typed, counted reads (the netCDF codes). */
#define DS_INT8 1
#define DS_CHAR 2
#define DS_INT16 3
#define DS_INT32 4
#define DS_FLOAT32 5
#define DS_FLOAT64 6
#define DS_UINT8 7
#define DS_UINT16 8
#define DS_UINT32 9
#define DS_INT64 10
#define DS_UINT64 11

/* HDF4 number types the reader deals with (published HDF4 constants). */
#define HDF_FLOAT32 5
#define HDF_FLOAT64 6
#define HDF_INT8 20
#define HDF_UINT8 21
#define HDF_INT16 22
#define HDF_UINT16 23
#define HDF_INT32 24
#define HDF_UINT32 25

/* A dataset handle, passed by value. */
typedef struct ds_handle {
    int32_t fid;      /* HDF4 file id, or netCDF file/group id; negated: data-set attributes */
    int32_t sid;      /* data set id (HDF4 sds id, netCDF variable id); -1 absent */
    int32_t fftype;   /* DS_FMT_HDF4 or DS_FMT_NETCDF4 */
    int32_t reserved; /* always 0, never read */
} ds_handle;

#endif
