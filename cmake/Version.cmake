# The one place that names the product version. Everything else (Info.plist, the
# version record at start-up, the application object) is generated from it.
set(OSTREL_VERSION "3.0.0.35")
# What the application object reports as its own version: the first three parts.
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" OSTREL_VERSION_SHORT "${OSTREL_VERSION}")
set(OSTREL_VERSION_CMAKE "${OSTREL_VERSION}")
# The day of this version's release, as packaging/changelog gives it (for software centres).
set(OSTREL_RELEASE_DATE "2026-12-17")
