# Third-party libraries, found once for the whole tree.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS json url)
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(fmt REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(LibArchive REQUIRED)
find_package(EXPAT REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(CBOR REQUIRED IMPORTED_TARGET libcbor)
pkg_check_modules(VIPS REQUIRED IMPORTED_TARGET vips-cpp)
# The three decoders (and the JPEG encoder) of custom posters, each asked
# only for its own format.
pkg_check_modules(LIBJPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(LIBWEBP REQUIRED IMPORTED_TARGET libwebp)
# The real transform of the audio fingerprints (BSD-3-Clause).
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
# The tray's desktop layer (indicator icon, notifications, dialogs): built
# only where all three are found; the text layer is always built.
pkg_check_modules(TRAY_DESKTOP QUIET IMPORTED_TARGET GLOBAL gtk+-3.0
                  ayatana-appindicator3-0.1 libnotify)

# SQLite from the pinned amalgamation (scripts/setup fetches it); the system
# library is never linked.
set(VC_SQLITE_DIR ${CMAKE_SOURCE_DIR}/deps/sqlite3)
if(NOT EXISTS ${VC_SQLITE_DIR}/sqlite3.c)
  message(FATAL_ERROR "deps/sqlite3/sqlite3.c is missing: run scripts/setup")
endif()
add_library(vc_sqlite3 STATIC ${VC_SQLITE_DIR}/sqlite3.c)
target_include_directories(vc_sqlite3 SYSTEM PUBLIC ${VC_SQLITE_DIR})
target_compile_definitions(vc_sqlite3 PUBLIC
  SQLITE_THREADSAFE=1
  SQLITE_DQS=0
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_USE_URI=1
  SQLITE_DEFAULT_FOREIGN_KEYS=1
  SQLITE_DEFAULT_WAL_SYNCHRONOUS=1
  SQLITE_OMIT_DEPRECATED
  SQLITE_MAX_EXPR_DEPTH=0)
target_compile_options(vc_sqlite3 PRIVATE -w -O2)
# No process-wide memory figures: keeping them takes one global mutex on
# every allocation SQLite makes, and side-by-side full-text reads (each
# page of the index a malloc and a free) queued on it. Nothing reads them.
target_compile_definitions(vc_sqlite3 PRIVATE SQLITE_DEFAULT_MEMSTATUS=0)
target_link_libraries(vc_sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
add_library(SQLite::vc ALIAS vc_sqlite3)
