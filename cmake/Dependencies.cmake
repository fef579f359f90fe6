# Every dependency comes from Debian's packages (scripts/setup.sh installs them).
find_package(JUCE CONFIG REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
