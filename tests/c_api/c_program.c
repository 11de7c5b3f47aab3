/* A plain C caller: the reader's header compiles as C and its functions link. */
#include <product_table.h>
#include <readL2scan.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    l2prod_struct rec;
    uint32_t want = 0, req = 0;
    int32_t status = 0;
    memset(&rec, 0, sizeof rec);
    setupflags("LAND,CLDICE,HIGLINT", "CLDICE,~LAND", &want, &req, &status);
    if (want != 2u || req != 1u || status != 0) {
        fprintf(stderr, "setupflags gave %u %u %d\n", want, req, status);
        return 1;
    }
    if (findprod(&rec, "chlor_a") != -1) return 1;
    if (get_dtype(22, 1) != 3) return 1;
    if (search_product_table(NULL, 0, "x") != -1) return 1;
    /* The host error mode: a failed open returns, keeps its message, and the
     * record closes and frees as any other. */
    if (l2_set_error_mode(L2_ERRORS_RETURN) != L2_ERRORS_EXIT) return 1;
    if (openL2("/nonexistent/granule.nc", "chlor_a", &rec) != L2_ERROR) return 1;
    if (strstr(l2_last_error(), "startDS - could not open \"/nonexistent/granule.nc\"") == NULL ||
        l2_last_error_status() != 1) {
        fprintf(stderr, "kept: %s (%d)\n", l2_last_error(), l2_last_error_status());
        return 1;
    }
    if (closeL2(&rec, rec.file_index) != 0 || freeL2(&rec) != 0) return 1;
    l2_clear_error();
    if (l2_last_error()[0] != '\0' || l2_last_error_status() != 0) return 1;
    puts("c consumer ok");
    return 0;
}
