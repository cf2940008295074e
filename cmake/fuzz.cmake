# FUZZ=ON: a libFuzzer executable for every tests/fuzz/<name>_fuzz.cpp.
#
#   CC=clang CXX=clang++ cmake -S . -B build/fuzz -DFUZZ=ON -DSANITIZE=address
#
# snprintf_s_fuzz links the formatter's source straight in. Every other
# fuzzer drives the driver through the host model: it gets a copy of the
# model and of both modules, the modules built with coverage
# instrumentation (-fsanitize=fuzzer-no-link) in their own directory
# (HOSTK_FUZZ_MODULE_DIR), so that the plain modules and host_tests of the
# same build stay as they are in any other build.
#
# Coverage is what guides libFuzzer, and it pays for every edge on every
# run: only the driver, the formatter and the fuzzer's own code count. The
# model (the kernel, as the driver sees it) and the C++ library the fuzzer
# calls are left out, which keeps the fuzzer at thousands of runs a
# second; they are still built with ASan and UBSan.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
	message(FATAL_ERROR "FUZZ=ON needs clang (libFuzzer): CC=clang CXX=clang++ cmake ... -DFUZZ=ON")
endif()
if(SANITIZE STREQUAL "thread")
	message(FATAL_ERROR "FUZZ=ON goes with SANITIZE=address or none, not thread")
endif()

set(FUZZ_INSTRUMENT -fsanitize=fuzzer-no-link)
set(FUZZ_MODULE_DIR ${CMAKE_BINARY_DIR}/fuzz_modules)

# The model, instrumented.
add_library(hostk_fuzz STATIC ${HOSTK_SOURCES})
target_include_directories(hostk_fuzz PUBLIC
	${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/platform/host/include)
target_compile_options(hostk_fuzz PRIVATE ${PROJECT_WARNINGS})
target_link_libraries(hostk_fuzz PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)

# The two modules, instrumented. Their coverage hooks stay undefined in the
# .so; the fuzzer executable exports libFuzzer's, and the model's loader
# finds them there like any other kernel symbol.
set(FUZZ_MODULES "")
if(LIBC_SEC_SOURCES)
	add_kernel_module(fuzz_libc_sec_dlkm NAME libc_sec_dlkm DIRECTORY ${FUZZ_MODULE_DIR}
		SOURCES ${LIBC_SEC_SOURCES})
	list(APPEND FUZZ_MODULES fuzz_libc_sec_dlkm)
endif()
if(SENSOREVENT_SOURCES)
	add_kernel_module(fuzz_sensorevent NAME sensorevent DIRECTORY ${FUZZ_MODULE_DIR}
		SOURCES ${SENSOREVENT_SOURCES})
	list(APPEND FUZZ_MODULES fuzz_sensorevent)
endif()
foreach(m ${FUZZ_MODULES})
	target_compile_options(${m} PRIVATE ${FUZZ_INSTRUMENT})
endforeach()

file(GLOB FUZZ_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
set(FUZZERS "")
foreach(src ${FUZZ_SOURCES})
	get_filename_component(name ${src} NAME_WE)
	add_executable(${name} ${src})
	target_compile_options(${name} PRIVATE ${PROJECT_WARNINGS} -fsanitize=fuzzer
		-fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/tests/fuzz/coverage_ignore.txt)
	target_link_options(${name} PRIVATE -fsanitize=fuzzer)
	if(name STREQUAL "snprintf_s_fuzz")
		target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/libc_sec/snprintf_s.cpp)
		target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
	else()
		set_target_properties(${name} PROPERTIES ENABLE_EXPORTS ON)
		target_compile_definitions(${name} PRIVATE HOSTK_FUZZ_MODULE_DIR="${FUZZ_MODULE_DIR}")
		target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,hostk_fuzz>")
		if(FUZZ_MODULES)
			add_dependencies(${name} ${FUZZ_MODULES})
		endif()
	endif()
	list(APPEND FUZZERS ${name})
endforeach()

add_custom_target(fuzzers DEPENDS ${FUZZERS})
message(STATUS "fuzzers: ${FUZZERS}")
