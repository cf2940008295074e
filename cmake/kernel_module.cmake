# add_kernel_module(<target> NAME <module name> DIRECTORY <output dir>
#                   SOURCES <sources...>)
#
# A loadable module for the host model: a shared object <name>.so holding
# the sources and the module stub (the module's record and its name in
# .modinfo). Only the entry points, the module record and symbols marked
# KAPI_EXPORT are visible; every kernel service stays undefined until the
# model's loader has checked it and the dynamic linker binds it to the
# test executable.
function(add_kernel_module target)
	cmake_parse_arguments(KM "" "NAME;DIRECTORY" "SOURCES" ${ARGN})
	add_library(${target} MODULE ${KM_SOURCES} ${PROJECT_SOURCE_DIR}/platform/host/module_stub.cpp)
	set_target_properties(${target} PROPERTIES
		PREFIX ""
		OUTPUT_NAME ${KM_NAME}
		LIBRARY_OUTPUT_DIRECTORY ${KM_DIRECTORY})
	target_compile_definitions(${target} PRIVATE HOSTK_MODULE_NAME="${KM_NAME}")
	target_include_directories(${target} PRIVATE
		${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/platform/host/include)
	target_compile_options(${target} PRIVATE
		${PROJECT_WARNINGS}
		-fvisibility=hidden -fvisibility-inlines-hidden
		-fno-exceptions -fno-rtti -fno-threadsafe-statics
		# Without it a unique symbol pins the object: dlclose() would not
		# unload it, and a reload would not start with fresh globals.
		$<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>
		$<$<STREQUAL:${SANITIZE},address>:-fno-sanitize=vptr>)
	# A module's references to its own symbols stay its own, whatever other
	# modules the loader has made global.
	target_link_options(${target} PRIVATE -Wl,-Bsymbolic)
endfunction()
