/*
 * l2swath_version.h — the release of l2swath. The numbers here are the
 * project's version: CMake reads them for project(), the shared library's
 * file name and the package files. This header compiles as C.
 */
#ifndef L2SWATH_VERSION_H
#define L2SWATH_VERSION_H

#define L2SWATH_VERSION_MAJOR 0
#define L2SWATH_VERSION_MINOR 1
#define L2SWATH_VERSION_PATCH 0

#define L2SWATH_VERSION_TEXT_(x) #x
#define L2SWATH_VERSION_TEXT(x) L2SWATH_VERSION_TEXT_(x)
/* "MAJOR.MINOR.PATCH" */
#define L2SWATH_VERSION_STRING                  \
    L2SWATH_VERSION_TEXT(L2SWATH_VERSION_MAJOR) \
    "." L2SWATH_VERSION_TEXT(L2SWATH_VERSION_MINOR) "." L2SWATH_VERSION_TEXT(L2SWATH_VERSION_PATCH)

#endif
