# Sanitizers apply to every target of the build, so that the library, the
# generated descriptors and the tests are instrumented alike.
if(KAVRO_TSAN AND (KAVRO_ASAN OR KAVRO_UBSAN))
  message(FATAL_ERROR "ThreadSanitizer cannot be combined with ASan/UBSan")
endif()

set(_kavro_sanitizers "")
if(KAVRO_ASAN)
  list(APPEND _kavro_sanitizers address)
endif()
if(KAVRO_UBSAN)
  list(APPEND _kavro_sanitizers undefined)
endif()
if(KAVRO_TSAN)
  list(APPEND _kavro_sanitizers thread)
endif()

if(_kavro_sanitizers)
  list(JOIN _kavro_sanitizers "," _kavro_sanitize_list)
  add_compile_options(-fsanitize=${_kavro_sanitize_list} -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=${_kavro_sanitize_list})
  if(KAVRO_UBSAN)
    # Any undefined behaviour fails the test run instead of printing and going on.
    add_compile_options(-fno-sanitize-recover=all)
  endif()
endif()
