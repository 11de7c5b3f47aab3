/*
 * l2swath_export.h — L2SWATH_API marks the functions of the library's
 * interface. The library is built with hidden visibility, so everything
 * without the mark stays internal to it. This header compiles as C.
 */
#ifndef L2SWATH_EXPORT_H
#define L2SWATH_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define L2SWATH_API __attribute__((visibility("default")))
#else
#define L2SWATH_API
#endif

#endif
