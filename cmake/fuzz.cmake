# Compiler settings of the fuzz build (build-fuzz): every library is built
# with libFuzzer's coverage hooks, so the fuzzers see inside the modules.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZENT_FUZZ needs Clang (libFuzzer); configure with CMAKE_CXX_COMPILER=clang++-16")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
# Clang 16 implements everything libstdc++ 12's <expected> needs but still
# announces the older concepts level, which hides std::expected; say the
# level the header waits for.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
