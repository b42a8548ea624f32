/* Symbol visibility for the exported C APIs. Everything else is hidden. */
#ifndef KAVRI_EXPORT_H
#define KAVRI_EXPORT_H

#if defined(KAVRI_BUILDING_LIBRARY)
#define KAVRI_EXPORT __attribute__((visibility("default")))
#else
#define KAVRI_EXPORT
#endif

#ifdef __cplusplus
#define KAVRI_EXTERN_C_BEGIN extern "C" {
#define KAVRI_EXTERN_C_END }
#else
#define KAVRI_EXTERN_C_BEGIN
#define KAVRI_EXTERN_C_END
#endif

#endif
