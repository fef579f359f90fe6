# Sanitizers for every target, JUCE's modules included, so that the instrumented code and
# the runtime agree. Address and undefined-behaviour checks go together; ThreadSanitizer
# cannot be combined with them and has a build of its own.
option(OSTREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(OSTREL_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(OSTREL_SANITIZE AND OSTREL_SANITIZE_THREAD)
    message(FATAL_ERROR "OSTREL_SANITIZE and OSTREL_SANITIZE_THREAD exclude each other")
endif()
if(OSTREL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
if(OSTREL_SANITIZE_THREAD)
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
