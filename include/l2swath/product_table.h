/*
 * product_table.h — product table text files: one entry per line starting
 * with an upper-case letter, eight ':'-separated fields. Compiles as C.
 */
#ifndef L2SWATH_PRODUCT_TABLE_H
#define L2SWATH_PRODUCT_TABLE_H

#include <stdint.h>

#include "l2swath_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct product_table_entry {
    char *text_1;
    char *search_name; /* field 2, compared by search_product_table */
    char *text_3;
    char *text_4;
    char *text_8; /* field 8: to the end of the line, may hold ':' */
    float value_5;
    float value_6;
    char *text_7;
} product_table_entry;

/* Reads a table; NULL (with a message on stderr) on failure. */
L2SWATH_API product_table_entry *get_product_table(const char *path, int32_t *num_entries);
/* Position of the first entry whose search_name equals name, or -1. */
L2SWATH_API int32_t search_product_table(const product_table_entry *table, int32_t num_entries,
                                         const char *name);
L2SWATH_API void free_product_table(product_table_entry *table, int32_t num_entries);

#ifdef __cplusplus
}
#endif

#endif
