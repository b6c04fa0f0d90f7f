// Marks the library's public API. The library is built with hidden
// visibility, so a shared build (-DBUILD_SHARED_LIBS=ON) exports exactly the
// classes and functions that carry this mark: the types and functions of the
// installed headers, and nothing of the internals or of nanopb.
#ifndef KAVRO_SCHEMA_EXPORT_H_
#define KAVRO_SCHEMA_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define KAVRO_SCHEMA_API __attribute__((visibility("default")))
#else
#define KAVRO_SCHEMA_API
#endif

#endif  // KAVRO_SCHEMA_EXPORT_H_
