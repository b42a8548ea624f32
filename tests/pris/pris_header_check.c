/* The service's public header as a C program sees it. */
#include "kavri/pris.h"

int pris_header_check(void);

int pris_header_check(void) {
    pris_log_t log = {0, 0, 0};
    pris_custom_alloc_t allocator = {0, 0, 0};
    pris_statistics_logger_t statistics = {0, 0, 0, 0, 0, 0};
    pris_log_file_list_t files = {0, 0};
    (void)allocator;
    (void)statistics;
    return (int)sizeof log + files.count + (int)PRIS_ERROR_INTERNAL + (int)PRIS_LOG_LEVEL_DETAIL;
}
