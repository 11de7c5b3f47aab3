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
    puts("c consumer ok");
    return 0;
}
