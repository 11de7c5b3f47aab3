/* A C caller with its own functions under names that the library uses
 * internally, all of them wrong. Linked with --export-dynamic, so that every
 * one of them is in the program's dynamic symbol table. The library must
 * read the granule with its own functions: the output (the rows of
 * `l2swath dump FILE -p chlor_a --csv`) is compared with the tool's, and any
 * call of the functions below is counted and fails the program. */
#include <math.h>
#include <readL2scan.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int interposed_calls = 0;

void spline(const float *x, const float *y, int32_t n, float yp1, float ypn, float *y2) {
    (void)x, (void)y, (void)yp1, (void)ypn;
    ++interposed_calls;
    for (int32_t i = 0; i < n; ++i) y2[i] = 1e30f;
}

void splint(const float *xa, const float *ya, const float *y2a, int32_t n, float x, float *y) {
    (void)xa, (void)ya, (void)y2a, (void)n, (void)x;
    ++interposed_calls;
    *y = -3499964.75f;
}

void check_err(int32_t status, int32_t line, const char *file) {
    (void)status, (void)line, (void)file;
    ++interposed_calls;
}

void *allocateMemory(size_t bytes, const char *label) {
    (void)bytes, (void)label;
    ++interposed_calls;
    return NULL;
}

void geonav_(const float *pos, const float *smat, const float *coef, const float *sunr, const int32_t *spix,
             const int32_t *ipix, const int32_t *npix, float *lat, float *lon, float *solz, float *sola,
             float *senz, float *sena) {
    (void)pos, (void)smat, (void)coef, (void)sunr, (void)spix, (void)ipix;
    (void)solz, (void)sola, (void)senz, (void)sena;
    ++interposed_calls;
    for (int32_t p = 0; p < *npix; ++p) lat[p] = lon[p] = 1e9f;
}

/* One of the access layer's. */
int32_t readDS(ds_handle ds, const char *name, const int32_t *start, const int32_t *stride,
               const int32_t *count, void *data) {
    (void)ds, (void)name, (void)start, (void)stride, (void)count, (void)data;
    ++interposed_calls;
    return -1;
}

/* An interface function: the library's own calls of it (the line read, the
 * pixel-area step) must not come here either. */
int32_t readlonlat(l2prod_struct *l2_str, int32_t ifile, int32_t *start, int32_t *edges,
                   unsigned char *row_marks) {
    (void)ifile, (void)start, (void)edges, (void)row_marks;
    ++interposed_calls;
    for (int32_t p = 0; p < l2_str->n_pixels; ++p) l2_str->latitude[p] = l2_str->longitude[p] = 1e9f;
    return 0;
}

static void print_value(float v) {
    if (isnan(v))
        fputs("nan", stdout);
    else
        printf("%.7g", (double)v);
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: c_interpose GRANULE\n");
        return 2;
    }
    static l2prod_struct rec; /* zero-filled */
    enableL2PixelArea(1);
    init_rowgroup_cache();
    openL2(argv[1], "chlor_a", &rec);
    int32_t iprod = findprod(&rec, "chlor_a");
    if (iprod < 0 || !rec.l2_flags) {
        fprintf(stderr, "c_interpose: no chlor_a or no l2_flags in %s\n", argv[1]);
        return 1;
    }
    unsigned char *marks = malloc((size_t)rec.n_lines + 1);
    memset(marks, 1, (size_t)rec.n_lines);
    marks[rec.n_lines] = 0;
    puts("line,pixel,latitude,longitude,l2_flags,chlor_a");
    for (int32_t r = 0; r < rec.n_lines; ++r) {
        int32_t status = readL2(&rec, rec.file_index, r, -1, marks);
        if (status != 0) {
            fprintf(stderr, "c_interpose: line %d: readL2 gave %d\n", r, status);
            return 1;
        }
        for (int32_t p = 0; p < rec.n_pixels; ++p) {
            printf("%d,%d,", r, p);
            print_value(rec.latitude[p]);
            putchar(',');
            print_value(rec.longitude[p]);
            printf(",%u,", (unsigned)rec.l2_flags[p]);
            print_value(rec.product_data[iprod][p]);
            putchar('\n');
        }
    }
    free_rowgroup_cache();
    closeL2(&rec, rec.file_index);
    freeL2(&rec);
    free(marks);
    if (interposed_calls != 0) {
        fprintf(stderr, "c_interpose: the library called %d functions of the program\n", interposed_calls);
        return 1;
    }
    return 0;
}
