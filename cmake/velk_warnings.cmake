# velk_warnings: the warnings our own code is held to. Only our targets link it,
# so a packager's flags and the libraries we build against stay untouched.
# Warnings stop the build only with VELK_WERROR, which our scripts and CI turn
# on: a user's or packager's plain build must never fail on a new compiler's
# new warning.
option(VELK_WERROR "treat warnings in our own code as errors" OFF)

add_library(velk_warnings INTERFACE)
target_compile_options(velk_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  $<$<BOOL:${VELK_WERROR}>:-Werror>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # The ABI of passing some vector types changed in g++ 7; nothing of ours
  # crosses that line, and the note repeats for every std::function.
  target_compile_options(velk_warnings INTERFACE -Wno-psabi)
  # At -O3 g++ 12 inlines std::string's operator+ far enough to report
  # overlaps of impossible sizes inside libstdc++'s own memcpy (GCC bug
  # 105329): Release only, the other builds keep the warning.
  target_compile_options(velk_warnings INTERFACE $<$<CONFIG:Release>:-Wno-restrict>)
  # g++ 12 reports false "maybe-uninitialized" inside libstdc++ (std::regex,
  # std::function) once sanitizers instrument the code; the plain build keeps
  # it. Boost.Asio's std::atomic_thread_fence is invisible to TSan, which g++
  # reports as -Wtsan.
  if(VELK_SANITIZE)
    target_compile_options(velk_warnings INTERFACE -Wno-maybe-uninitialized)
  endif()
  if(VELK_SANITIZE STREQUAL "thread")
    target_compile_options(velk_warnings INTERFACE -Wno-tsan)
  endif()
endif()
