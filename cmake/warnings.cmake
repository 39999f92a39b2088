# Warnings are errors everywhere; sanitizers are switched on for the whole tree so that
# the stack, the application and the tests agree on the runtime.
add_compile_options(-Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's awaitable machinery trips g++ 12's false positives here.
  add_compile_options(-Wno-mismatched-new-delete -Wno-maybe-uninitialized)
  # g++ 12 at -O3 reports impossible sizes inside std::vector/string comparisons
  # (GCC bug 105651 and relatives); optimised builds only (None is the Debian package's -O2
  # build), so debug builds keep the check.
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,None>:-Wno-stringop-overread$<SEMICOLON>-Wno-stringop-overflow$<SEMICOLON>-Wno-array-bounds$<SEMICOLON>-Wno-restrict>)
endif()

if(MORAVINE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(MORAVINE_TSAN)
  # g++ 12 warns that TSan cannot see atomic_thread_fence inside the standard headers.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
endif()

# Fuzzing builds instrument the whole tree for coverage; only the fuzz targets link the
# libFuzzer driver (fuzz/CMakeLists.txt).
if(MORAVINE_FUZZ)
  # -O1: clang 14 cannot emit some coroutine frames at -O2 with coverage instrumentation.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer -O1)
  add_link_options(-fsanitize=address,undefined)
endif()
