# SANITIZE=address: AddressSanitizer and UndefinedBehaviorSanitizer (default)
# SANITIZE=thread:  ThreadSanitizer (a build directory of its own)
# SANITIZE=none:    neither
set(SANITIZE "address" CACHE STRING "address (ASan+UBSan), thread (TSan) or none")
set_property(CACHE SANITIZE PROPERTY STRINGS address thread none)

if(SANITIZE STREQUAL "address")
	set(SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(SANITIZE STREQUAL "thread")
	set(SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
elseif(SANITIZE STREQUAL "none")
	set(SANITIZER_FLAGS "")
else()
	message(FATAL_ERROR "SANITIZE must be address, thread or none, not '${SANITIZE}'")
endif()

add_compile_options(${SANITIZER_FLAGS})
add_link_options(${SANITIZER_FLAGS})
