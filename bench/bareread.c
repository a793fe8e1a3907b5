/* The reference for a live feed: a bare blocking read loop of one record at a time, all that a
 * reader of the records must do at the least. bench/run builds it: gcc -O2 -o bareread bareread.c
 */
#include <unistd.h>

int main(void) {
    char record[26];
    while (read(0, record, sizeof record) > 0) {
    }
    return 0;
}
