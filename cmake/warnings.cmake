# Warnings for our own targets, one per line. Third-party headers come in as SYSTEM
# and are not affected.
function(tressel_apply_warnings target)
  target_compile_options(${target} INTERFACE
    -Wall
    -Wextra
    -Wpedantic
    -Wshadow
    -Wnon-virtual-dtor
    -Wold-style-cast
    -Wcast-align
    -Woverloaded-virtual
    -Wconversion
    -Wsign-conversion
    -Wdouble-promotion
    -Wformat=2
    -Wimplicit-fallthrough
    # -Wnull-dereference is left out: with g++ 12 at -O2 it reports paths inside
    # libstdc++'s own inlined string code (seen with CLI11's split), not in ours.
    # Missing initialisers in aggregate initialisation are intentional (zero fill).
    -Wno-missing-field-initializers
  )
  if(TRESSEL_WERROR)
    target_compile_options(${target} INTERFACE -Werror)
  endif()
endfunction()
