# Our own targets build with warnings on; JUCE's module sources are compiled apart
# (cmake/JuceModules.cmake) so their warnings do not drown ours.
add_library(ostrel_warnings INTERFACE)
target_compile_options(ostrel_warnings INTERFACE -Wall -Wextra -Wno-missing-field-initializers)
option(OSTREL_WARNINGS_AS_ERRORS "Treat warnings in our own code as errors" OFF)
if(OSTREL_WARNINGS_AS_ERRORS)
    target_compile_options(ostrel_warnings INTERFACE -Werror)
endif()
