# Warning flags shared by every target; LUMORA_WERROR turns them into errors (CI).
function(lumora_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
  if(LUMORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # gcc 12 reports false bounds overflows inside std::vector inserts at -O2
      # (its bugs 107138 and kin); they stay warnings, the sanitizer run checks bounds.
      target_compile_options(${target} PRIVATE -Wno-error=array-bounds -Wno-error=stringop-overflow)
    endif()
  endif()
endfunction()

if(LUMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(LUMORA_FUZZ)
  # Coverage instrumentation for all code; the fuzz targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
